/*
 * Defines the id under which an execution context finds its WorkerMetrics.
 */
#include "metrics/worker_metrics.hpp"

namespace qm {

asio::execution_context::id WorkerMetrics::id;

}  // namespace qm
