/*
 * Drives one connection to the bridge by hand, over plain TCP or TLS, so that a test decides the
 * exact bytes sent. Constructing a client connects, sends whatever must precede the request,
 * negotiates TLS if asked to, then upgrades, and throws if that fails. Reading runs through one
 * buffer: next_frame looks for a whole frame in pending_, and read_more refills it through
 * receive, which hides whether TLS is in use. read_more also records the end of the stream in
 * ended_ and eof_, on which next_frame and sees_end_of_stream rely.
 */
#include "raw_client.hpp"

#include "testkit/ws_frames.hpp"
#include "testkit/ws_upgrade.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <algorithm>
#include <fcntl.h>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

constexpr testkit::MaskKey MASK_KEY = testkit::mask_key(0x37, 0xfa, 0x21, 0x3d);

// One for the test program: any certificate, TLS 1.2 or 1.3, ALPN http/1.1
// as a browser offers it.
SSL_CTX* client_context() {
    // Made on the first call and kept until the program ends; a function-local static is
    // initialised once even when threads race for it.
    static SSL_CTX* const context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
        SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
        // ALPN puts a length byte before each protocol name, here 8 for the eight characters of
        // http/1.1.
        static constexpr unsigned char HTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_alpn_protos(made, HTTP11, sizeof HTTP11);
        return made;
    }();
    return context;
}

// Waits for what a TLS call that returned `error` needs, until `deadline`;
// false when it is not something to wait for, or the time is up.
bool wait_for(int fd, int error, std::chrono::steady_clock::time_point deadline) {
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative timeout as "wait for ever", so an expired deadline has to return
    // before the call.
    if (left.count() <= 0) return false;
    pollfd p{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    // A poll that times out returns 0 and counts as true here: the caller tries its TLS call once
    // more, and the next wait finds no time left.
    return ::poll(&p, 1, static_cast<int>(left.count())) >= 0;
}

}  // namespace

std::string masked_header(std::uint8_t first_byte, std::uint64_t length) {
    return testkit::masked_header(first_byte, length, MASK_KEY);
}

std::string masked(std::uint8_t first_byte, const std::string& payload) {
    return testkit::masked_frame(first_byte, payload, MASK_KEY);
}

std::string masked_long_form(std::uint8_t first_byte, const std::string& payload) {
    return testkit::masked_frame(first_byte, payload, MASK_KEY, testkit::LengthForm::long_form);
}

std::string unmasked(std::uint8_t first_byte, const std::string& payload) {
    return testkit::unmasked_frame(first_byte, payload);
}

std::string close_payload(std::uint16_t code) { return testkit::close_payload(code); }

std::string upgrade_request(const std::string& extra_headers) {
    return testkit::upgrade_request({.extra_headers = extra_headers});
}

RawClient::RawClient(std::uint16_t port, const char* address) : RawClient(port, address, Approach{}) {}

RawClient::RawClient(std::uint16_t port, const Approach& approach) : RawClient(port, "127.0.0.1", approach) {}

RawClient::RawClient(std::uint16_t port, const char* address, const Approach& approach)
    : fd_(connect_tcp(port, address, approach.source)) {
    // A constructor that throws runs no destructor: what it made goes here.
    try {
        begin(approach);
    } catch (...) {
        release();
        throw;
    }
}

// The order matters: `before_request` goes out while tls_ is still null and so travels as plain
// bytes even for a TLS client. From the TLS handshake on, send and receive use the session.
void RawClient::begin(const Approach& approach) {
    if (approach.byte_by_byte) {
        for (char byte : approach.before_request) {
            send(std::string(1, byte));
            // Gives the bridge time to read each byte by itself; sent back to back, several could
            // be waiting at once.
            std::this_thread::sleep_for(2ms);
        }
    } else if (approach.pause_after != 0) {
        // With pause_after 5 and 20 bytes to send, 5 go now and 15 after the pause. A value beyond
        // the length makes the second substr throw std::out_of_range.
        send(approach.before_request.substr(0, approach.pause_after));
        std::this_thread::sleep_for(PAUSE);
        send(approach.before_request.substr(approach.pause_after));
    } else if (!approach.before_request.empty()) {
        send(approach.before_request);
    }
    if (approach.tls) {
        // Non-blocking, as the plain client's sends: a bridge that stops
        // reading shows as a stall, not as a call that never returns.
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        // The library writes with write(), not send(MSG_NOSIGNAL): a bridge
        // that has closed must fail the write, not end the test program.
        std::signal(SIGPIPE, SIG_IGN);
        tls_ = SSL_new(client_context());
        SSL_set_fd(tls_, fd_);
        const auto deadline = std::chrono::steady_clock::now() + TIMEOUT;
        int result;
        // Each WANT_READ or WANT_WRITE is waited out and the call repeated; another error or the
        // deadline leaves the loop with a result other than 1.
        while ((result = SSL_connect(tls_)) != 1 && wait_for(fd_, SSL_get_error(tls_, result), deadline)) {
        }
        if (result != 1) {
            // The reason is null when the library has queued no error, and a string must not be
            // built from a null pointer, hence the fallback text.
            const auto reason = ERR_reason_error_string(ERR_get_error());
            throw std::runtime_error(std::string("tls handshake failed: ") + (reason ? reason : "end of stream"));
        }
    }
    send(upgrade_request(approach.extra_headers));
    std::string head;
    char byte;
    // One byte at a time, to stop exactly behind the blank line: frames that follow the 101 at
    // once are left for read_more, where a larger read would lose them in `head`.
    while (head.find("\r\n\r\n") == std::string::npos && wait_readable(TIMEOUT)) {
        const auto n = receive(&byte, 1);
        if (n == 1) head += byte;
        if (n != 1 && n != WOULD_BLOCK) break;
    }
    // rfind from position 0 can match only at the very start, so this is a prefix test.
    if (head.rfind("HTTP/1.1 101 ", 0) != 0) throw std::runtime_error("no 101: " + head);
}

RawClient::~RawClient() { release(); }

// Serves both the failed constructor and the destructor; resetting the members makes a second call
// harmless. SSL_set_fd leaves the descriptor to its owner, so it is closed here with or without
// TLS.
void RawClient::release() {
    if (tls_ != nullptr) SSL_free(tls_);
    tls_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

long RawClient::receive(char* into, std::size_t size) {
    if (tls_ == nullptr) return ::recv(fd_, into, size, 0);
    const int n = SSL_read(tls_, into, static_cast<int>(size));
    if (n > 0) return n;
    switch (SSL_get_error(tls_, n)) {
        // An orderly end over TLS is the close_notify; a bare end of the TCP stream is not.
        case SSL_ERROR_ZERO_RETURN: return 0;
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE: return WOULD_BLOCK;
        default: return -1;
    }
}

// Empty without TLS or without a certificate. The certificate reference, the BIGNUM and the hex
// text are owned here and freed; the serial from get0 belongs to the certificate, which must
// therefore be freed after its use.
std::string RawClient::served_serial() const {
    if (tls_ == nullptr) return {};
    X509* certificate = SSL_get1_peer_certificate(tls_);
    if (certificate == nullptr) return {};
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    char* hex = BN_bn2hex(serial);
    std::string out = hex;
    OPENSSL_free(hex);
    BN_free(serial);
    X509_free(certificate);
    return out;
}

std::string RawClient::peer() const { return local_peer(fd_); }

// A failed ASSERT returns from this function only, so the calling test carries on with the failure
// recorded.
void RawClient::send(const std::string& bytes) const {
    if (tls_ != nullptr) {
        ASSERT_TRUE(try_send(bytes));
        return;
    }
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

bool RawClient::try_send(const std::string& bytes) const {
    const auto deadline = std::chrono::steady_clock::now() + TIMEOUT;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd p{fd_, POLLOUT, 0};
        // Short waits of 100 ms let the deadline be checked even while the socket stays
        // unwritable.
        if (std::chrono::steady_clock::now() >= deadline || ::poll(&p, 1, 100) < 0) return false;
        // An error or hang-up goes on to the write as well, whose failure then reports it.
        if (!(p.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
        if (tls_ != nullptr) {
            // The same bytes again after a write that would block: the library holds them encrypted.
            const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 16384));
            // By default SSL_write succeeds only for the whole chunk, so 20000 bytes go as 16384
            // and then 3616.
            const int n = SSL_write(tls_, bytes.data() + sent, chunk);
            if (n > 0) sent += static_cast<std::size_t>(n);
            else if (const int error = SSL_get_error(tls_, n); error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
                return false;
            continue;
        }
        // MSG_DONTWAIT returns at once when the socket buffer is full, whatever mode the
        // descriptor is in, so the deadline stays in force.
        const auto n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The opcode of the reply is not checked: a close frame's payload would be returned like a text.
// An empty string also stands for a timeout or an ended stream.
std::string RawClient::handshake(const std::string& json) {
    send(masked(0x81, json));
    const auto reply = next_frame();
    return reply ? reply->payload : "";
}

// The buffer is searched before the socket, so frames that came in together are still handed out
// after the stream has ended. The timeout applies to each read, not to the whole frame.
std::optional<ServerFrame> RawClient::next_frame(std::chrono::milliseconds timeout) {
    for (;;) {
        if (auto frame = take_frame()) return frame;
        if (ended_ || !read_more(timeout)) return std::nullopt;
    }
}

// Bytes read on the way stay in pending_ for next_frame. An end by error, such as a reset, gives
// false.
bool RawClient::sees_end_of_stream() {
    while (!ended_)
        if (!read_more(TIMEOUT)) return false;
    return eof_;
}

bool RawClient::wait_readable(std::chrono::milliseconds timeout) const {
    // Bytes the library has already decrypted no longer show on the socket, and poll alone could
    // wait for data that is here.
    if (tls_ != nullptr && SSL_pending(tls_) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// True means progress: bytes, part of a record, or the end, which callers tell apart by pending_
// and ended_. False means nothing became readable in time.
bool RawClient::read_more(std::chrono::milliseconds timeout) {
    if (!wait_readable(timeout)) return false;
    char buf[4096];
    const auto n = receive(buf, sizeof buf);
    // Part of a record: the rest is on its way.
    if (n == WOULD_BLOCK) return true;
    if (n <= 0) {
        ended_ = true;
        eof_ = n == 0;
        return true;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    last_read_ = std::chrono::steady_clock::now();
    return true;
}

std::optional<ServerFrame> RawClient::take_frame() {
    auto frame = testkit::take_frame(pending_);
    if (!frame) return std::nullopt;
    return ServerFrame{frame->opcode, std::move(frame->payload), last_read_};
}

}  // namespace e2e
