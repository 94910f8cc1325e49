/*
 * Turns each SIGHUP into a synchronous reload of the certificate files, through a wait that takes
 * one signal and is then armed again.
 */
#include "app/certificate_reload.hpp"

#include "base/log.hpp"

#include <csignal>

namespace qm {

CertificateReload::CertificateReload(asio::io_context& context, TlsCertificates* certificates,
                                     WebTransportCertificates* webtransport)
    : hangup_(context, SIGHUP), certificates_(certificates), webtransport_(webtransport) {
    wait();
}

void CertificateReload::wait() {
    hangup_.async_wait([this](const error_code& ec, int) {
        // Destroying the signal set cancels the wait with an error; `this` may be gone by then, so
        // no member is touched.
        if (ec) return;
        reload();
        // Armed only after the reload, so two never overlap; asio queues a SIGHUP that arrives
        // meanwhile.
        wait();
    });
}

void CertificateReload::reload() {
    const bool webtransport_files = webtransport_ != nullptr && webtransport_->files() != nullptr;
    if (certificates_ == nullptr && !webtransport_files) {
        QM_INFO("nothing to reload");
        return;
    }
    if (certificates_ != nullptr) {
        if (auto reloaded = certificates_->reload(); !reloaded)
            QM_WARN("keeping the current TLS certificate: {}", reloaded.error().one_line());
        else
            QM_INFO("reloaded TLS certificate {} (expires {})", certificates_->files().certificate,
                    certificates_->current()->expires());
    }
    // Tried even if the reload above failed: each keeps or replaces its certificate alone, so one
    // signal can leave wss on the old one and WebTransport on the new.
    if (webtransport_files) {
        if (auto reloaded = webtransport_->reload(); !reloaded)
            QM_WARN("keeping the current WebTransport certificate: {}", reloaded.error().one_line());
        else
            QM_INFO("reloaded WebTransport certificate {} (sha256 {})", webtransport_->files()->certificate,
                    sha256_hex(webtransport_->credentials().get()->leaf_sha256()));
    }
}

}  // namespace qm
