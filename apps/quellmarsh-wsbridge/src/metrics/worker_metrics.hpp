#pragma once

#include "base/net.hpp"
#include "metrics/counters.hpp"

namespace qm {

// The counters of one worker's io_context: only its thread writes them.
class WorkerMetrics : public asio::execution_context::service, public ConnectionCounters {
public:
    using key_type = WorkerMetrics;
    static asio::execution_context::id id;

    explicit WorkerMetrics(asio::execution_context& context) : service(context) {}

private:
    void shutdown() override {}
};

// Looked up once per connection, not per message: the lookup takes a lock.
inline ConnectionCounters& worker_metrics(asio::execution_context& context) {
    return asio::use_service<WorkerMetrics>(context);
}

}  // namespace qm
