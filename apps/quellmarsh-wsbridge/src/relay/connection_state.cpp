#include "relay/connection_state.hpp"

#include "base/log.hpp"

#include <utility>

namespace qm {

ConnectionState::ConnectionState(std::unique_ptr<Transport> transport, const tcp::endpoint& tcp_endpoint,
                                 LoopData& worker, std::shared_ptr<const TlsServerContext> tls_context)
    : loop(worker),
      shared(worker.shared),
      metrics(worker.metrics),
      peer{endpoint_text(tcp_endpoint)},
      client_ip(tcp_endpoint.address()),
      tls(std::move(tls_context)),
      client(std::move(transport), worker.buffers, worker.shared.input_budget.get()),
      since(worker.clock.now()) {}

Error ConnectionState::timeout_error() const { return qm::timeout_error(*shared.policy, ending, phase); }

Error timeout_error(const ConnectionPolicy& policy, Ending ending, ConnectionPhase phase) {
    if (ending == Ending::idle_timeout)
        return Error(fmt::format("no data from the client for {} s", policy.idle_timeout.count()));
    if (phase == ConnectionPhase::upgrading)
        return Error(fmt::format("timed out after {} s", policy.handshake_timeout.count()));
    return Error(fmt::format("handshake timed out after {} s", policy.handshake_timeout.count()));
}

void ConnectionState::announce() {
    if (announced || ending == Ending::refused_quietly) return;
    announced = true;
    QM_PEER_INFO(tcp_peer.address.empty() ? peer : tcp_peer, "accepted; upgrading to ws");
    (void)std::exchange(tcp_peer, log::Peer{});  // its memory goes with it
}

void ConnectionState::rename(log::Peer next) {
    if (!announced && tcp_peer.address.empty()) tcp_peer = std::move(peer);
    peer = std::move(next);
}

void ConnectionState::count_failure(HandshakeStage stage, bool nothing_came) {
    // A stream its client ended before saying anything is a port check (a
    // balancer's, a container runtime's): it failed nothing. After a PROXY
    // header too, which a balancer's own check may send alone.
    if (nothing_came && ending == Ending::open) {
        ending = Ending::nothing_came;
        metrics.closed_before_request.add();
        return;
    }
    metrics.handshake_failed(stage);
}

Error ConnectionState::failed_before_upgrade(Error error, std::string_view step) const {
    if (timed_out()) error = timeout_error();
    return std::move(error).context(fmt::format("[{}] {}", peer, step));
}

void ConnectionState::write_closing_line(const Result<void>& outcome) {
    if (phase == ConnectionPhase::ended) return;
    phase = ConnectionPhase::ended;
    announce();
    switch (ending) {
        case Ending::refused_quietly: return;
        case Ending::stopped: QM_PEER_INFO(peer, "connection ended: {}", "going away"); return;
        default: break;
    }
    if (outcome)
        QM_PEER_INFO(peer, "connection closed");
    else if (ending == Ending::nothing_came)
        QM_PEER_DEBUG(peer, "connection ended: {}", log::untrusted(outcome.error()));
    else
        QM_PEER_INFO(peer, "connection ended: {}", log::untrusted(outcome.error()));
}

}  // namespace qm
