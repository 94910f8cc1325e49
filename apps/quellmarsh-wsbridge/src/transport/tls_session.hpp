#pragma once

#include "base/net.hpp"
#include "transport/tls_write_scratch.hpp"

#include <memory>
#include <span>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace qm {

// One connection's TLS, server side, over its non-blocking socket. Nothing
// here waits: would_block means the socket must be waited for first, in the
// direction wants_write() gives. The library releases its record buffers
// whenever they are empty, so a connection at rest holds none.
class TlsSession {
public:
    TlsSession(SSL* ssl, TlsWriteScratch& scratch) : ssl_(ssl), scratch_(scratch) {}
    // Over the connection's socket, joining records in its worker's
    // scratch; null when the library is out of memory.
    static std::unique_ptr<TlsSession> start(SSL_CTX* context, TcpSocket& socket, TlsWriteScratch& scratch);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // One step of the handshake: success once it is complete.
    error_code handshake();

    // Plaintext into `into`, as much as the records already at hand and one
    // read from the socket give. eof: the client closed its side.
    std::size_t read(std::span<std::uint8_t> into, error_code& ec);
    // A look that takes nothing: how much plaintext waits, up to the size of `into`.
    std::size_t peek(std::span<std::uint8_t> into, error_code& ec);
    // Whether records or plaintext wait in the session: the next read must
    // not wait for the socket first.
    bool has_buffered_input() const;

    // Writes as much as the socket takes now; returns how many bytes the
    // session has taken. Bytes not taken must be offered again, in order:
    // the session may hold them encrypted already.
    std::size_t write(std::span<const std::uint8_t> bytes, error_code& ec);
    // The same for a gather: small pieces are joined into whole records.
    std::size_t write(std::span<const asio::const_buffer> buffers, error_code& ec);

    // Whether not one byte has come from the client yet.
    bool received_nothing() const;

    // What the last would_block waits for: the socket taking bytes rather
    // than bringing them.
    bool wants_write() const { return wants_write_; }

    // Tells the client the stream ends (close_notify), if the socket takes it
    // now; never waits, never reads.
    void close_notify();

private:
    // The outcome of a call that returned `result`, as an error code.
    error_code outcome_of(int result);

    SSL* ssl_;
    TlsWriteScratch& scratch_;
    bool wants_write_ = false;
    bool failed_ = false;  // after a fatal error the library must not be asked to close
};

}  // namespace qm
