/*
 * Wraps OpenSSL's client side in single steps that return a TlsStep instead of waiting. Errors
 * while building the shared context end the process; errors on one connection go back to the
 * caller. A connection passes from tls_start through tls_handshake, repeated until done, to
 * tls_read and tls_write. Each of those three steps clears the thread's error queue and errno
 * first, because step_of and tls_failure read what the step left there; ask tls_failure for the
 * reason on the same thread, before another step.
 */
#include "tls_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

[[noreturn]] void fail_tls(const char* what) {
    char reason[256] = "unknown reason";
    if (const unsigned long e = ::ERR_get_error(); e != 0) ::ERR_error_string_n(e, reason, sizeof reason);
    std::fprintf(stderr, "loadgen: %s: %s\n", what, reason);
    std::exit(1);
}

// `result` must come from the last call on this session, with no other OpenSSL call in between. A
// stream cut off without a close_notify ends up as failed; closed means the server sent one.
TlsStep step_of(SSL* ssl, int result) {
    switch (::SSL_get_error(ssl, result)) {
        case SSL_ERROR_NONE: return TlsStep::done;
        case SSL_ERROR_WANT_READ: return TlsStep::want_read;
        case SSL_ERROR_WANT_WRITE: return TlsStep::want_write;
        case SSL_ERROR_ZERO_RETURN: return TlsStep::closed;
        default: return TlsStep::failed;
    }
}

}  // namespace

SSL_CTX* make_tls_client_context(const std::string& ca_file) {
    SSL_CTX* context = ::SSL_CTX_new(TLS_client_method());
    if (context == nullptr) fail_tls("SSL_CTX_new");
    ::SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    ::SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
    if (::SSL_CTX_load_verify_locations(context, ca_file.c_str(), nullptr) != 1) fail_tls(ca_file.c_str());
    ::SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = ::SSL_CTX_get0_param(context);
    // Without this, a certificate issued by the CA for any other address would pass the check.
    if (::X509_VERIFY_PARAM_set1_ip_asc(param, "127.0.0.1") != 1) fail_tls("X509_VERIFY_PARAM_set1_ip_asc");
    // ALPN's wire form: a length byte, 8, then the eight characters of the name, with no
    // terminating zero.
    static constexpr unsigned char HTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    // Unlike its neighbours, this call returns 0 on success.
    if (::SSL_CTX_set_alpn_protos(context, HTTP11, sizeof HTTP11) != 0) fail_tls("SSL_CTX_set_alpn_protos");
    // Tickets the servers send are read and dropped: no handshake resumes.
    ::SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // Thousands of idle connections: buffers only while records are in transit.
    ::SSL_CTX_set_mode(context,
                       SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Whole batches of records per read from the socket, as the bridge reads them.
    ::SSL_CTX_set_read_ahead(context, 1);
    return context;
}

SSL* tls_start(SSL_CTX* context, int fd) {
    SSL* ssl = ::SSL_new(context);
    if (ssl == nullptr) return nullptr;
    // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and closing it stays
    // with the caller.
    if (::SSL_set_fd(ssl, fd) != 1) {
        ::SSL_free(ssl);
        return nullptr;
    }
    ::SSL_set_connect_state(ssl);
    return ssl;
}

TlsStep tls_handshake(SSL* ssl) {
    ::ERR_clear_error();
    errno = 0;
    const int result = ::SSL_do_handshake(ssl);
    return result == 1 ? TlsStep::done : step_of(ssl, result);
}

TlsStep tls_read(SSL* ssl, unsigned char* into, std::size_t size, std::size_t& n) {
    n = 0;
    ::ERR_clear_error();
    errno = 0;
    const int result = ::SSL_read_ex(ssl, into, size, &n);
    return result == 1 ? TlsStep::done : step_of(ssl, result);
}

TlsStep tls_write(SSL* ssl, const unsigned char* bytes, std::size_t size, std::size_t& n) {
    n = 0;
    ::ERR_clear_error();
    errno = 0;
    // With partial writes on, a call returns after one record: 40,000 bytes go as 16,384, 16,384
    // and 7,232 over three calls. After want_write the same bytes must be offered, though the
    // buffer may have moved.
    const int result = ::SSL_write_ex(ssl, bytes, size, &n);
    return result == 1 ? TlsStep::done : step_of(ssl, result);
}

// SSL_pending counts decrypted bytes only; SSL_has_pending also sees undecrypted records that
// read-ahead took in.
bool tls_has_buffered_input(SSL* ssl) { return ::SSL_pending(ssl) > 0 || ::SSL_has_pending(ssl) == 1; }

bool tls_resumed(SSL* ssl) { return ::SSL_session_reused(ssl) == 1; }

std::string tls_description(SSL* ssl) {
    std::string text = std::string(::SSL_get_version(ssl)) + " " + ::SSL_get_cipher_name(ssl);
    const int group = ::SSL_get_negotiated_group(ssl);
    if (const char* name = group != 0 ? ::SSL_group_to_name(ssl, group) : nullptr) text += std::string(" ") + name;
    const unsigned char* alpn = nullptr;
    unsigned int alpn_length = 0;
    ::SSL_get0_alpn_selected(ssl, &alpn, &alpn_length);
    // The ALPN name is not zero-terminated, hence the length; zero means the server selected none.
    text += " alpn " + (alpn_length != 0 ? std::string(reinterpret_cast<const char*>(alpn), alpn_length) : "none");
    return text;
}

std::string tls_failure(SSL* ssl) {
    std::string text;
    if (const long verify = ::SSL_get_verify_result(ssl); verify != X509_V_OK)
        text = std::string("certificate: ") + ::X509_verify_cert_error_string(verify) + "; ";
    // Peeking leaves the entry queued, so asking twice gives the same reason.
    if (const unsigned long e = ::ERR_peek_last_error(); e != 0) {
        char reason[256];
        ::ERR_error_string_n(e, reason, sizeof reason);
        text += reason;
    } else if (errno != 0) {
        text += std::string("system: ") + std::strerror(errno);
    } else {
        text += "the stream ended";
    }
    return text;
}

}  // namespace bench
