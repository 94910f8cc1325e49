#pragma once

#include "base/net.hpp"
#include "base/spare_descriptor.hpp"
#include "metrics/exposition.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qm {

// Serves the metrics and the probes on their own listener, one request per
// connection. Runs on the accepting thread, never on a worker that relays;
// `snapshot` is called there for each scrape. A scrape is answered even while the process
// is out of descriptors, on `spare`.
using SnapshotSource = std::function<MetricsSnapshot()>;

// What the probes ask, on the same thread: /healthz asks every worker's
// loop and waits for their answers without blocking it; /readyz calls `ready`.
struct ProbeSources {
    std::span<asio::io_context* const> workers;
    std::function<bool()> ready;
};

// The JSON of /webtransport/certificate-hashes, on the same thread; none
// (or no source): 404, as when WebTransport is off or not self-signed.
using CertificateHashesSource = std::function<std::optional<std::string>()>;

asio::awaitable<void> serve_metrics(tcp::acceptor acceptor, SnapshotSource snapshot, ProbeSources probes,
                                    std::shared_ptr<SpareDescriptor> spare,
                                    CertificateHashesSource certificate_hashes = {});

}  // namespace qm
