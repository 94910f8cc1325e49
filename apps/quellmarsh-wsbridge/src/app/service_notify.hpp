#pragma once

#include "base/net.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace qm {

// What the service manager hears from a Type=notify service: ready once
// every listener is bound, a one-line status kept current at a low rate,
// and stopping once a graceful stop begins. Outside a service manager (no
// NOTIFY_SOCKET) it says nothing and keeps no timer.
class ServiceNotify {
public:
    static constexpr std::chrono::seconds STATUS_PERIOD{5};
    using Status = std::function<std::string()>;

    ServiceNotify(asio::io_context& context, Status status);
    ServiceNotify(const ServiceNotify&) = delete;
    ServiceNotify& operator=(const ServiceNotify&) = delete;

    void ready();
    void stopping();

private:
    void send_status_later();

    bool managed_;
    bool stopping_ = false;
    Status status_;
    asio::steady_timer timer_;
};

}  // namespace qm
