/*
 * Carries one accepted TCP connection, plain or through TLS, by way of a table of functions that
 * ops_ points to. Reads and writes are tried at once; when one cannot go on, the caller waits with
 * the readable or writable calls and tries again. A connection that turns to TLS calls start_tls,
 * which must succeed, and then tls_handshake, which switches the table once the handshake is done.
 */
#include "transport/socket_transport.hpp"

#include "transport/tls_context.hpp"
#include "transport/tls_session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace qm {

namespace {

// Must run straight after the failed call, before anything else can change errno. An interrupted
// call counts as would_block too, so the caller simply tries again later.
error_code socket_error() {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return asio::error::would_block;
    return {errno, boost::system::system_category()};
}

}  // namespace

// What differs between a plain stream and one through TLS.
struct SocketTransport::StreamOps {
    std::size_t (*read)(SocketTransport&, std::span<std::uint8_t>, error_code&);
    std::size_t (*write)(SocketTransport&, std::span<const asio::const_buffer>, error_code&);
    std::size_t (*peek)(SocketTransport&, std::span<std::uint8_t>, error_code&);
    bool (*has_buffered_input)(const SocketTransport&);
    // What a read that would block waits for.
    tcp::socket::wait_type (*read_wait)(const SocketTransport&);
    void (*close_notify)(SocketTransport&);
};

const SocketTransport::StreamOps SocketTransport::PLAIN{
    .read =
        [](SocketTransport& self, std::span<std::uint8_t> into, error_code& ec) {
            const auto n = self.socket_.read_some(asio::buffer(into.data(), into.size()), ec);
            if (ec == asio::error::try_again) ec = asio::error::would_block;
            // Only read sets this: bytes seen by peek or removed by take do not count for
            // received_nothing.
            self.delivered_ = self.delivered_ || n != 0;
            return n;
        },
    .write =
        [](SocketTransport& self, std::span<const asio::const_buffer> buffers, error_code& ec) {
            const auto n = self.socket_.write_some(buffers, ec);
            // A full send buffer is no error here: the caller sees 0 bytes written and a clear ec,
            // and should wait until the socket is writable.
            if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
            return n;
        },
    .peek =
        [](SocketTransport& self, std::span<std::uint8_t> into, error_code& ec) -> std::size_t {
            const auto n = ::recv(self.socket_.native_handle(), into.data(), into.size(), MSG_PEEK | MSG_DONTWAIT);
            // recv returning 0 means the peer has ended its side. It also returns 0 for an empty
            // `into`, so callers must pass room for at least one byte.
            ec = n > 0 ? error_code{} : n == 0 ? error_code(asio::error::eof) : socket_error();
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        },
    .has_buffered_input = [](const SocketTransport&) { return false; },
    .read_wait = [](const SocketTransport&) { return tcp::socket::wait_read; },
    .close_notify = [](SocketTransport&) {},
};

// Every entry dereferences tls_, so this table may be installed only while a session exists.
const SocketTransport::StreamOps SocketTransport::OVER_TLS{
    .read = [](SocketTransport& self, std::span<std::uint8_t> into, error_code& ec) { return self.tls_->read(into, ec); },
    .write = [](SocketTransport& self, std::span<const asio::const_buffer> buffers,
                error_code& ec) { return self.tls_->write(buffers, ec); },
    .peek = [](SocketTransport& self, std::span<std::uint8_t> into, error_code& ec) { return self.tls_->peek(into, ec); },
    .has_buffered_input = [](const SocketTransport& self) { return self.tls_->has_buffered_input(); },
    .read_wait =
        [](const SocketTransport& self) {
            // A TLS read can be held up by output the session must send first; waiting for input
            // could then last forever.
            return self.tls_->wants_write() ? tcp::socket::wait_write : tcp::socket::wait_read;
        },
    .close_notify = [](SocketTransport& self) { self.tls_->close_notify(); },
};

SocketTransport::SocketTransport(TcpSocket socket) : SocketTransport(std::move(socket), nullptr) {}

// ops_ is chosen from the member tls_, as the parameter has been moved from by then. This relies
// on tls_ being declared before ops_.
SocketTransport::SocketTransport(TcpSocket socket, std::unique_ptr<TlsSession> established)
    : socket_(std::move(socket)), tls_(std::move(established)), ops_(tls_ ? &OVER_TLS : &PLAIN) {
    // Reads and writes are tried at once and only wait when the socket says
    // so. The bridge's own accept made it non-blocking already.
    error_code ignored;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
}

// Defined here because the header only forward-declares TlsSession, and unique_ptr needs the whole
// type to delete it.
SocketTransport::~SocketTransport() = default;

std::size_t SocketTransport::read(std::span<std::uint8_t> into, error_code& ec) { return ops_->read(*this, into, ec); }

std::size_t SocketTransport::write(std::span<const asio::const_buffer> buffers, error_code& ec) {
    return ops_->write(*this, buffers, ec);
}

std::size_t SocketTransport::peek(std::span<std::uint8_t> into, error_code& ec) { return ops_->peek(*this, into, ec); }

// Reads the socket directly, past any TLS session, and removes the bytes. A short read is reported
// as eof, and what did arrive is gone: asking for 8 with 5 waiting consumes the 5.
error_code SocketTransport::take(std::span<std::uint8_t> into) {
    const auto n = ::recv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (n < 0) return error_code(errno, boost::system::system_category());
    if (static_cast<std::size_t>(n) != into.size()) return asio::error::eof;
    return {};
}

// Looks at tls_ rather than ops_, so the session answers from start_tls on, even during the
// handshake.
bool SocketTransport::received_nothing() const { return tls_ ? tls_->received_nothing() : !delivered_; }

// Input a TLS session already holds will not make the socket readable again, so check this before
// waiting.
bool SocketTransport::has_buffered_input() const { return ops_->has_buffered_input(*this); }

void SocketTransport::wait_readable(ReadyCallback ready) {
    socket_.async_wait(ops_->read_wait(*this), [ready](const error_code& ec) { ready(ec); });
}

void SocketTransport::wait_writable(ReadyCallback ready) {
    socket_.async_wait(tcp::socket::wait_write, [ready](const error_code& ec) { ready(ec); });
}

Awaitable<error_code> SocketTransport::readable() {
    // use_tuple brings the error back as a value, so a cancelled wait returns its code instead of
    // throwing.
    auto [ec] = co_await socket_.async_wait(ops_->read_wait(*this), use_tuple);
    co_return ec;
}

Awaitable<error_code> SocketTransport::writable() {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, use_tuple);
    co_return ec;
}

void SocketTransport::cancel() {
    error_code ignored;
    socket_.cancel(ignored);
}

// Only creates the session; ops_ still points to the plain table until the handshake completes.
bool SocketTransport::start_tls(const TlsServerContext& context, TlsWriteScratch& scratch) {
    tls_ = TlsSession::start(context.native(), socket_, scratch);
    return tls_ != nullptr;
}

Awaitable<error_code> SocketTransport::tls_handshake() {
    for (;;) {
        const auto ec = tls_->handshake();
        if (!ec) break;
        if (ec != asio::error::would_block) co_return ec;
        // Asks the session itself, since the plain table still in place would always choose
        // wait_read.
        const auto direction = tls_->wants_write() ? tcp::socket::wait_write : tcp::socket::wait_read;
        auto [wait_ec] = co_await socket_.async_wait(direction, use_tuple);
        if (wait_ec) co_return wait_ec;
    }
    // Reached only on success. After a failed handshake the plain table stays, so close_now sends
    // no close_notify.
    ops_ = &OVER_TLS;
    co_return error_code{};
}

void SocketTransport::close_now() {
    if (!socket_.is_open()) return;
    // Has to precede the shutdown, after which nothing more can be sent.
    ops_->close_notify(*this);
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    // Closing a TCP socket with unread input sends a reset, which can cost the client the last
    // output. Up to 16 reads of 4096 bytes, 65536 in all, clear what has already arrived, without
    // waiting for more.
    std::array<char, 4096> discard;
    // Bounded: a client that keeps sending gets its reset.
    for (int i = 0; i < 16; ++i)
        if (::recv(socket_.native_handle(), discard.data(), discard.size(), MSG_DONTWAIT) <= 0) break;
    socket_.close(ignored);
}

// Skips the close_notify and the draining that close_now does.
void SocketTransport::close() {
    error_code ignored;
    socket_.close(ignored);
}

void SocketTransport::shutdown_receive() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_receive, ignored);
}

void SocketTransport::set_user_timeout(std::chrono::milliseconds limit) {
    // The option takes an unsigned int of milliseconds, so 30 seconds goes in as 30000; 0 means
    // the system's default.
    const auto limit_ms = static_cast<unsigned>(limit.count());
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &limit_ms, sizeof limit_ms);
}

}  // namespace qm
