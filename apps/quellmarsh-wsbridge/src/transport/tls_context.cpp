#include "transport/tls_context.hpp"

#include "transport/tls_error.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <ctime>

namespace qm {

namespace {

// The library's reason for the failure it reported.
Error library_failure() {
    if (::ERR_peek_error() == 0) return Error("unknown TLS library error");
    return Error(take_tls_error().message());
}

// http/1.1 when the client offers it; otherwise no protocol is named and
// the handshake goes on, as it would for a client that offers none.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* offered,
                  unsigned int offered_length, void*) {
    static constexpr unsigned char HTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* selected = nullptr;
    if (::SSL_select_next_proto(&selected, out_length, HTTP11, sizeof HTTP11, offered, offered_length) !=
        OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

std::string expiry_date(X509* certificate) {
    std::tm when{};
    if (certificate == nullptr || ::ASN1_TIME_to_tm(::X509_get0_notAfter(certificate), &when) != 1) return "unknown";
    return fmt::format("{:04}-{:02}-{:02}", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday);
}

struct ContextOwner {
    SSL_CTX* context;
    ~ContextOwner() { ::SSL_CTX_free(context); }
    SSL_CTX* release() { return std::exchange(context, nullptr); }
};

}  // namespace

Result<std::shared_ptr<const TlsServerContext>> TlsServerContext::load(const TlsFiles& files,
                                                                       const TlsServerContext* previous) {
    ::ERR_clear_error();
    ContextOwner owner{::SSL_CTX_new(TLS_server_method())};
    SSL_CTX* context = owner.context;
    if (context == nullptr) return library_failure().context("cannot set up TLS");
    ::SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A client that ends its stream without close_notify reads as ended, as
    // it would without TLS: the WebSocket close says whether it meant to.
    ::SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
    // Records are written straight from the output a connection keeps, and
    // its buffers are released whenever they are empty.
    ::SSL_CTX_set_mode(context,
                       SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Whole batches of records in one read from the socket.
    ::SSL_CTX_set_read_ahead(context, 1);
    // Resumption by tickets alone: no cache of sessions to grow with the clients.
    ::SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    ::SSL_CTX_set_alpn_select_cb(context, select_http11, nullptr);

    if (::SSL_CTX_use_certificate_chain_file(context, files.certificate.c_str()) != 1)
        return library_failure().context("cannot load TLS certificate " + files.certificate);
    if (::SSL_CTX_use_PrivateKey_file(context, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        // The library checks the key against the certificate as it loads it.
        const auto reason = ERR_GET_REASON(::ERR_peek_error());
        if (reason == X509_R_KEY_VALUES_MISMATCH || reason == X509_R_KEY_TYPE_MISMATCH)
            return library_failure().context("TLS key does not match the certificate");
        return library_failure().context("cannot load TLS key " + files.key);
    }
    if (::SSL_CTX_check_private_key(context) != 1)
        return library_failure().context("TLS key does not match the certificate");

    // Tickets issued before a reload still resume.
    if (previous != nullptr) {
        std::array<unsigned char, 80> keys;
        if (::SSL_CTX_get_tlsext_ticket_keys(previous->native(), keys.data(), keys.size()) == 1)
            ::SSL_CTX_set_tlsext_ticket_keys(context, keys.data(), keys.size());
        ::OPENSSL_cleanse(keys.data(), keys.size());
    }
    auto expires = expiry_date(::SSL_CTX_get0_certificate(context));
    return std::make_shared<const TlsServerContext>(owner.release(), std::move(expires));
}

TlsServerContext::~TlsServerContext() { ::SSL_CTX_free(context_); }

Result<std::unique_ptr<TlsCertificates>> TlsCertificates::load(TlsFiles files) {
    auto loaded = TlsServerContext::load(files);
    if (!loaded) return std::move(loaded).error();
    return std::make_unique<TlsCertificates>(std::move(files), std::move(*loaded));
}

Result<void> TlsCertificates::reload() {
    auto loaded = TlsServerContext::load(files_, current().get());
    if (!loaded) return std::move(loaded).error();
    std::lock_guard lock(mutex_);
    current_ = std::move(*loaded);
    return {};
}

}  // namespace qm
