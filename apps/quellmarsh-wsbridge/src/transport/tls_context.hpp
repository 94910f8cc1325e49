#pragma once

#include "base/error.hpp"

#include <memory>
#include <mutex>
#include <string>

using SSL_CTX = struct ssl_ctx_st;

namespace qm {

// PEM files: the certificate (its chain may follow it) and its private key.
struct TlsFiles {
    std::string certificate;
    std::string key;
};

// The server's TLS settings with one certificate, as loaded at one moment:
// TLS 1.2 and 1.3 with the library's defaults for ciphers and groups, ALPN
// http/1.1, resumption by session tickets, no renegotiation.
class TlsServerContext {
public:
    // Errors name the file that failed over the library's reason. Session
    // tickets issued under `previous` stay valid.
    static Result<std::shared_ptr<const TlsServerContext>> load(const TlsFiles& files,
                                                                const TlsServerContext* previous = nullptr);
    explicit TlsServerContext(SSL_CTX* context, std::string expires) : context_(context), expires_(std::move(expires)) {}
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    SSL_CTX* native() const { return context_; }
    // The certificate's last day, YYYY-MM-DD.
    const std::string& expires() const { return expires_; }

private:
    SSL_CTX* context_;
    std::string expires_;
};

// The certificate new connections get: loaded at start, replaced by a reload
// that succeeds; open connections keep the one they began with. Reloaded on
// one thread, read by every worker's accept loop.
class TlsCertificates {
public:
    static Result<std::unique_ptr<TlsCertificates>> load(TlsFiles files);
    TlsCertificates(TlsFiles files, std::shared_ptr<const TlsServerContext> current)
        : files_(std::move(files)), current_(std::move(current)) {}
    TlsCertificates(const TlsCertificates&) = delete;
    TlsCertificates& operator=(const TlsCertificates&) = delete;

    std::shared_ptr<const TlsServerContext> current() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    const TlsFiles& files() const { return files_; }
    // Reads both files again; on failure nothing changes.
    Result<void> reload();

private:
    const TlsFiles files_;
    mutable std::mutex mutex_;
    std::shared_ptr<const TlsServerContext> current_;
};

}  // namespace qm
