#pragma once

#include "base/net.hpp"
#include "base/spare_descriptor.hpp"
#include "metrics/exposition.hpp"

#include <functional>
#include <memory>

namespace qm {

// Serves the metrics on its own listener, one request per connection. Runs
// on the accepting thread, never on a worker that relays; `snapshot` is
// called there for each scrape. A scrape is answered even while the process
// is out of descriptors, on `spare`.
using SnapshotSource = std::function<MetricsSnapshot()>;
asio::awaitable<void> serve_metrics(tcp::acceptor acceptor, SnapshotSource snapshot,
                                    std::shared_ptr<SpareDescriptor> spare);

}  // namespace qm
