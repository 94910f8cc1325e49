/*
 * Builds the certificate credential that QUIC handshakes use, from PEM text or from two files. The
 * file route reads both texts and hands them to from_pem, adding the paths to whatever error comes
 * back. from_pem parses the chain, loads it with its key, then hashes the leaf. The object is
 * handed out as const only after every step has succeeded, so a caller gets a complete credential
 * or an error.
 */
#include "transport/quic/server_credentials.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qm::quic {

namespace {

// Borrows the text without copying it, so the text must outlive the datum. The const_cast is there
// because gnutls_datum_t has no const form; the calls here only read through it.
gnutls_datum_t datum(std::string_view text) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

Result<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ServerCredentials::~ServerCredentials() {
    if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

Result<std::shared_ptr<const ServerCredentials>> ServerCredentials::from_pem(std::string_view chain,
                                                                             std::string_view key) {
    // Owned from the start, so each early return below frees what was allocated through the
    // destructor. The constructor is private, which rules out make_shared.
    std::shared_ptr<ServerCredentials> made(new ServerCredentials());
    if (const int rv = gnutls_certificate_allocate_credentials(&made->credentials_); rv < 0) {
        return Error(fmt::format("GnuTLS credentials: {}", gnutls_strerror(rv)));
    }
    const gnutls_datum_t chain_datum = datum(chain);
    const gnutls_datum_t key_datum = datum(key);
    // The chain is read once on its own first: GnuTLS 3.7.9 leaks what it
    // had made when the credential call meets a broken certificate.
    gnutls_x509_crt_t* certificates = nullptr;
    unsigned count = 0;
    if (const int rv = gnutls_x509_crt_list_import2(&certificates, &count, &chain_datum, GNUTLS_X509_FMT_PEM, 0);
        rv < 0) {
        return Error(fmt::format("certificate: {}", gnutls_strerror(rv)));
    }
    // The list was only a test parse: each certificate is released first, then the array that held
    // them.
    for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(certificates[i]);
    gnutls_free(certificates);
    const int index = gnutls_certificate_set_x509_key_mem2(made->credentials_, &chain_datum, &key_datum,
                                                           GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (index < 0) return Error(fmt::format("certificate and key: {}", gnutls_strerror(index)));
    gnutls_datum_t leaf{};
    // Entry 0 of the chain is the leaf. The datum points into the credential's own memory, so it
    // is not freed here.
    if (const int rv = gnutls_certificate_get_crt_raw(made->credentials_, static_cast<unsigned>(index), 0, &leaf);
        rv < 0) {
        return Error(fmt::format("certificate: {}", gnutls_strerror(rv)));
    }
    // Hashes the DER bytes, not the PEM text, so line breaks or comments in the file do not change
    // the result.
    if (const int rv = gnutls_hash_fast(GNUTLS_DIG_SHA256, leaf.data, leaf.size, made->leaf_sha256_.data()); rv < 0) {
        return Error(fmt::format("certificate hash: {}", gnutls_strerror(rv)));
    }
    return std::shared_ptr<const ServerCredentials>(std::move(made));
}

Result<std::shared_ptr<const ServerCredentials>> ServerCredentials::from_files(const std::string& cert_path,
                                                                               const std::string& key_path) {
    auto chain = read_file(cert_path);
    if (!chain) return std::move(chain).error().context("the QUIC certificate");
    auto key = read_file(key_path);
    if (!key) return std::move(key).error().context("the QUIC private key");
    auto made = from_pem(*chain, *key);
    if (!made) return std::move(made).error().context(fmt::format("{} with {}", cert_path, key_path));
    return made;
}

}  // namespace qm::quic
