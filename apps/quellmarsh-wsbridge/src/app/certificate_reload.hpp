#pragma once

#include "base/net.hpp"
#include "transport/tls_context.hpp"

namespace qm {

// The bridge's answer to SIGHUP, on the accept loop's io_context: the TLS
// certificate and key are read again, and new connections get them if they
// load; without TLS there is nothing to do. Open connections are untouched.
class CertificateReload {
public:
    // `certificates` may be null (no TLS); it must outlive this.
    CertificateReload(asio::io_context& context, TlsCertificates* certificates);
    CertificateReload(const CertificateReload&) = delete;
    CertificateReload& operator=(const CertificateReload&) = delete;

private:
    void wait();
    void reload();

    asio::signal_set hangup_;
    TlsCertificates* certificates_;
};

}  // namespace qm
