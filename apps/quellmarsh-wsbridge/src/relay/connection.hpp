#pragma once

#include "policy/connection_policy.hpp"
#include "relay/resolve.hpp"
#include "relay/route.hpp"
#include "websocket/input_budget.hpp"

#include <memory>
#include <string>

namespace qm {

// What every connection task starts with, besides its own stream and peer.
struct SharedState {
    std::shared_ptr<const ConnectionPolicy> policy;
    Resolver resolver;
    std::shared_ptr<ws::InputBudget> input_budget = {};  // none: no bound beyond each message's own
};

// One accepted connection from upgrade to closing line. Never fails.
Awaitable<void> connection_task(TcpSocket socket, tcp::endpoint peer, SharedState shared);

class OpenConnection;

// Upgrade, handshake, reply, UDP socket, then both forwarding halves. With an
// OpenConnection, a stop can end it at any stage.
Awaitable<Result<void>> handle_connection(TcpSocket socket, const std::string& peer, SharedState shared,
                                          OpenConnection* open = nullptr);

}  // namespace qm
