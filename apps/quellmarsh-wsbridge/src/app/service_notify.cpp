/*
 * Sends systemd state messages: ready() starts a timer whose handler sends a fresh status and
 * re-arms itself, until stopping() ends the chain.
 */
#include "app/service_notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace qm {

namespace {

void notify(const std::string& state) { ::sd_notify(0, state.c_str()); }

}  // namespace

ServiceNotify::ServiceNotify(asio::io_context& context, Status status)
    : managed_(std::getenv("NOTIFY_SOCKET") != nullptr), status_(std::move(status)), timer_(context) {}

void ServiceNotify::ready() {
    if (!managed_) return;
    notify("READY=1\nSTATUS=" + status_());
    send_status_later();
}

void ServiceNotify::stopping() {
    if (!managed_ || stopping_) return;
    stopping_ = true;
    timer_.cancel();
    notify("STOPPING=1\nSTATUS=stopping");
}

void ServiceNotify::send_status_later() {
    timer_.expires_after(STATUS_PERIOD);
    timer_.async_wait([this](const error_code& ec) {
        // Cancelling cannot recall a completion already queued as successful, so the flag also
        // stops that handler from replacing the final status.
        if (ec || stopping_) return;
        notify("STATUS=" + status_());
        send_status_later();
    });
}

}  // namespace qm
