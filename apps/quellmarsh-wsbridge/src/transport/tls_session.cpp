/*
 * Runs the server side of TLS on a non-blocking socket. The handshake, reads, peeks and writes go
 * through fresh(), and a result other than success goes through outcome_of(), which turns it into
 * would_block, eof or a fatal error and notes the direction to wait for. The plain read and write
 * loop until the buffer is done or the library stops them; the gather write joins pieces in the
 * shared scratch and passes them to the plain one. A fatal error sets failed_, which
 * close_notify() heeds.
 */
#include "transport/tls_session.hpp"

#include "transport/tls_error.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm {


namespace {

// What the library reports after a call depends on its error queue and on
// errno: each call starts with both clear.
template <class Call>
int fresh(Call call) {
    ::ERR_clear_error();
    errno = 0;
    return call();
}

}  // namespace

std::unique_ptr<TlsSession> TlsSession::start(SSL_CTX* context, TcpSocket& socket, TlsWriteScratch& scratch) {
    SSL* ssl = ::SSL_new(context);
    if (ssl == nullptr) return nullptr;
    // The BIO made here does not own the descriptor: freeing the session leaves the socket open
    // for its owner to close.
    if (::SSL_set_fd(ssl, socket.native_handle()) != 1) {
        ::SSL_free(ssl);
        return nullptr;
    }
    ::SSL_set_accept_state(ssl);
    // From here on the session object owns `ssl` and frees it in its destructor.
    return std::make_unique<TlsSession>(ssl, scratch);
}

TlsSession::~TlsSession() { ::SSL_free(ssl_); }

error_code TlsSession::outcome_of(int result) {
    wants_write_ = false;
    switch (::SSL_get_error(ssl_, result)) {
        case SSL_ERROR_NONE: return {};
        // A read can need the socket writable and a write can need it readable, so the direction
        // is recorded rather than inferred from the call.
        case SSL_ERROR_WANT_WRITE:
            wants_write_ = true;
            return asio::error::would_block;
        case SSL_ERROR_WANT_READ: return asio::error::would_block;
        case SSL_ERROR_ZERO_RETURN: return asio::error::eof;
        default:
            failed_ = true;
            return take_tls_error();
    }
}

error_code TlsSession::handshake() {
    const int result = fresh([&] { return ::SSL_do_handshake(ssl_); });
    return result == 1 ? error_code{} : outcome_of(result);
}

std::size_t TlsSession::read(std::span<std::uint8_t> into, error_code& ec) {
    std::size_t total = 0;
    while (total < into.size()) {
        std::size_t n = 0;
        const int result = fresh([&] { return ::SSL_read_ex(ssl_, into.data() + total, into.size() - total, &n); });
        if (result != 1) {
            // What came before is delivered first; the error comes again on the next read.
            const auto error = outcome_of(result);
            if (total == 0) ec = error;
            return total;
        }
        total += n;
        // Only whole records are worth another call: a part would wait for the socket.
        if (::SSL_pending(ssl_) == 0 && !::SSL_has_pending(ssl_)) break;
    }
    ec = {};
    return total;
}

std::size_t TlsSession::peek(std::span<std::uint8_t> into, error_code& ec) {
    std::size_t n = 0;
    const int result = fresh([&] { return ::SSL_peek_ex(ssl_, into.data(), into.size(), &n); });
    ec = result == 1 ? error_code{} : outcome_of(result);
    return result == 1 ? n : 0;
}

// Counts what the library has drawn from the socket; bytes still waiting in the kernel do not show
// here.
bool TlsSession::received_nothing() const { return ::BIO_number_read(::SSL_get_rbio(ssl_)) == 0; }

bool TlsSession::has_buffered_input() const { return ::SSL_pending(ssl_) > 0 || ::SSL_has_pending(ssl_) == 1; }

std::size_t TlsSession::write(std::span<const std::uint8_t> bytes, error_code& ec) {
    std::size_t total = 0;
    ec = {};
    // One record a call: the session's partial-write mode reports each.
    while (total < bytes.size()) {
        std::size_t n = 0;
        const int result =
            fresh([&] { return ::SSL_write_ex(ssl_, bytes.data() + total, bytes.size() - total, &n); });
        if (result != 1) {
            const auto error = outcome_of(result);
            // A full socket is no error for a writer: the returned count tells how far it got, and
            // wants_write() which way to wait.
            if (error != asio::error::would_block) ec = error;
            break;
        }
        total += n;
    }
    return total;
}

std::size_t TlsSession::write(std::span<const asio::const_buffer> buffers, error_code& ec) {
    // A single buffer needs no joining, so it skips the copy through the scratch.
    if (buffers.size() == 1)
        return write({static_cast<const std::uint8_t*>(buffers[0].data()), buffers[0].size()}, ec);
    std::size_t total = 0;
    ec = {};
    std::size_t index = 0, offset = 0;
    while (index < buffers.size()) {
        // Join what fits into one record.
        std::size_t joined = 0;
        // The position is advanced in copies and committed only once the whole run is taken.
        // Pieces of 4 and 20000 bytes go out as 4 + 16380, which leaves next_offset at 16380, and
        // then as the last 3620.
        std::size_t next_index = index, next_offset = offset;
        while (next_index < buffers.size() && joined < scratch_.bytes.size()) {
            const auto& buffer = buffers[next_index];
            const std::size_t take = std::min(buffer.size() - next_offset, scratch_.bytes.size() - joined);
            std::memcpy(scratch_.bytes.data() + joined, static_cast<const std::uint8_t*>(buffer.data()) + next_offset,
                        take);
            joined += take;
            next_offset += take;
            if (next_offset == buffer.size()) {
                ++next_index;
                next_offset = 0;
            }
        }
        if (joined == 0) break;
        const auto written = write({scratch_.bytes.data(), joined}, ec);
        total += written;
        if (written < joined || ec) break;
        index = next_index;
        offset = next_offset;
    }
    return total;
}

void TlsSession::close_notify() {
    // OpenSSL refuses a shutdown in the middle of a handshake.
    if (failed_ || ::SSL_is_init_finished(ssl_) != 1) return;
    ::ERR_clear_error();
    (void)::SSL_shutdown(ssl_);
    ::ERR_clear_error();
}

}  // namespace qm
