#pragma once

#include "app/config.hpp"
#include "relay/resolve.hpp"
#include "relay/route.hpp"
#include "websocket/input_budget.hpp"

#include <memory>
#include <string>

namespace qm {

// What every connection task starts with, besides its own stream and peer.
struct SharedState {
    std::shared_ptr<const Config> config;
    Resolver resolver;
    ws::InputBudget* input_budget = nullptr;  // none: no bound beyond each message's own
};

// One accepted connection from upgrade to closing line. Never fails.
Awaitable<void> connection_task(TcpSocket socket, tcp::endpoint peer, SharedState shared);

// Upgrade, handshake, reply, UDP socket, then both forwarding halves.
Awaitable<Result<void>> handle_connection(TcpSocket socket, const std::string& peer, SharedState shared);

}  // namespace qm
