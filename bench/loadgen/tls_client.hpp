#pragma once

// The client side of TLS for the load generator: one context for all the
// connections to one server, and the non-blocking steps of one connection
// over its own socket. Nothing here waits; the caller's epoll does.

#include <cstddef>
#include <string>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace bench {

// TLS 1.3 only, the server's chain checked against `ca_file` and the address
// 127.0.0.1, ALPN http/1.1 as a browser offers it, and no session kept: each
// handshake is a full one. Exits with the library's reason on failure.
SSL_CTX* make_tls_client_context(const std::string& ca_file);

enum class TlsStep {
    done,        // the step is complete (a read or write moved bytes)
    want_read,   // wait for the socket to bring bytes, then call again
    want_write,  // wait for the socket to take bytes, then call again
    closed,      // the server ended the stream
    failed,
};

// A session in client mode over the connected non-blocking socket `fd`;
// null when the library is out of memory.
SSL* tls_start(SSL_CTX* context, int fd);
TlsStep tls_handshake(SSL* ssl);
// Plaintext read into `into`, `n` bytes of it: done when n > 0.
TlsStep tls_read(SSL* ssl, unsigned char* into, std::size_t size, std::size_t& n);
// Plaintext the session took, `n` bytes of `bytes`, at most one record's worth.
// Bytes not taken must be offered again, from the same place on.
TlsStep tls_write(SSL* ssl, const unsigned char* bytes, std::size_t size, std::size_t& n);
// Records (or parts) already read from the socket: epoll will not say so.
bool tls_has_buffered_input(SSL* ssl);
bool tls_resumed(SSL* ssl);
// What the handshake agreed on: "TLSv1.3 TLS_AES_256_GCM_SHA384 x25519 alpn http/1.1".
std::string tls_description(SSL* ssl);
// Why the last step failed (verification result included), for a message.
std::string tls_failure(SSL* ssl);

}  // namespace bench
