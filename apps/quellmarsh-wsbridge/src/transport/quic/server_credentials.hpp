#pragma once

#include "base/error.hpp"

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qm::quic {

// A GnuTLS certificate credential for the QUIC side (wss keeps OpenSSL:
// OpenSSL 3.0 has no QUIC hooks). Immutable once made, shared by every
// connection that began with it.
class ServerCredentials {
public:
    // A PEM certificate chain (leaf first) and its PEM private key, as text.
    static Result<std::shared_ptr<const ServerCredentials>> from_pem(std::string_view chain, std::string_view key);
    // The same from files; an error names the file and GnuTLS's message.
    static Result<std::shared_ptr<const ServerCredentials>> from_files(const std::string& cert_path,
                                                                       const std::string& key_path);

    ServerCredentials(const ServerCredentials&) = delete;
    ServerCredentials& operator=(const ServerCredentials&) = delete;
    ~ServerCredentials();

    gnutls_certificate_credentials_t native() const { return credentials_; }
    // SHA-256 of the leaf certificate's DER, as serverCertificateHashes names it.
    const std::array<std::uint8_t, 32>& leaf_sha256() const { return leaf_sha256_; }

private:
    ServerCredentials() = default;

    gnutls_certificate_credentials_t credentials_ = nullptr;
    std::array<std::uint8_t, 32> leaf_sha256_{};
};

// The credential new connections get. Replaced whole from any thread (a
// reload, a rotation of the self-signed certificate); a connection keeps
// the one it began with, as it holds its own reference.
class CurrentCredentials {
public:
    explicit CurrentCredentials(std::shared_ptr<const ServerCredentials> initial) : current_(std::move(initial)) {}

    std::shared_ptr<const ServerCredentials> get() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    void replace(std::shared_ptr<const ServerCredentials> next) {
        std::lock_guard lock(mutex_);
        current_.swap(next);
    }

private:
    mutable std::mutex mutex_;  // taken once per new connection, never per packet
    std::shared_ptr<const ServerCredentials> current_;
};

}  // namespace qm::quic
