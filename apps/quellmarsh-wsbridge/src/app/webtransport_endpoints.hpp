#pragma once

#include "base/error.hpp"
#include "base/socket_address.hpp"
#include "policy/connection_policy.hpp"
#include "transport/quic/endpoint.hpp"

#include <chrono>

namespace qm {

class Workers;

// What a worker's QUIC endpoint is told: the listen address, the
// credentials new connections get (read through the holder, so that a
// reload reaches every endpoint), and QUIC timeouts under which the
// bridge's own deadlines stay the ones that end a session.
quic::EndpointSettings endpoint_settings(const SocketAddress& listen, const ConnectionPolicy& policy,
                                         const quic::CurrentCredentials& credentials, std::size_t worker);

// Binds an endpoint on every worker, each on its worker's own thread, and
// makes them siblings; nothing is received before start_webtransport().
Result<void> open_webtransport(Workers& workers, const SocketAddress& listen, const ConnectionPolicy& policy,
                               const quic::CurrentCredentials& credentials);
void start_webtransport(Workers& workers);
// The graceful stop: no new QUIC connections; each endpoint's socket closes
// once its sessions are gone, or at `deadline`.
void stop_webtransport(Workers& workers, std::chrono::steady_clock::time_point deadline);

}  // namespace qm
