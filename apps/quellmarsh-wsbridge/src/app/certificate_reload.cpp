/*
 * Answers SIGHUP by rereading the TLS files, if there are any, then waits for the next one even
 * when the reload failed.
 */
#include "app/certificate_reload.hpp"

#include "base/log.hpp"

#include <csignal>

namespace qm {

CertificateReload::CertificateReload(asio::io_context& context, TlsCertificates* certificates)
    : hangup_(context, SIGHUP), certificates_(certificates) {
    wait();
}

void CertificateReload::wait() {
    hangup_.async_wait([this](const error_code& ec, int) {
        // Destroying the signal set cancels the wait with an error, and `this` may be gone by
        // then.
        if (ec) return;
        reload();
        // One async_wait delivers one signal; a SIGHUP that arrives during reload() stays queued
        // for this wait.
        wait();
    });
}

void CertificateReload::reload() {
    if (certificates_ == nullptr) {
        QM_INFO("nothing to reload");
        return;
    }
    if (auto reloaded = certificates_->reload(); !reloaded) {
        QM_WARN("keeping the current TLS certificate: {}", reloaded.error().one_line());
        return;
    }
    QM_INFO("reloaded TLS certificate {} (expires {})", certificates_->files().certificate,
            certificates_->current()->expires());
}

}  // namespace qm
