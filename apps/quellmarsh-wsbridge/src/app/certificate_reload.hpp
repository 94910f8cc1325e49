#pragma once

#include "app/webtransport_certificates.hpp"
#include "base/net.hpp"
#include "transport/tls_context.hpp"

namespace qm {

// The bridge's answer to SIGHUP, on the accept loop's io_context: the TLS
// certificate and key are read again, for wss and for WebTransport, and new
// connections get them if they load; without files there is nothing to do
// (a self-signed WebTransport certificate rotates by itself). Open
// connections are untouched.
class CertificateReload {
public:
    // Either may be null (no TLS; no WebTransport); both must outlive this.
    CertificateReload(asio::io_context& context, TlsCertificates* certificates,
                      WebTransportCertificates* webtransport = nullptr);
    CertificateReload(const CertificateReload&) = delete;
    CertificateReload& operator=(const CertificateReload&) = delete;

private:
    void wait();
    void reload();

    asio::signal_set hangup_;
    TlsCertificates* certificates_;
    WebTransportCertificates* webtransport_;
};

}  // namespace qm
