// One case of the lossy link: the bridge and a game server per transport in
// the bridge's namespace, a client per transport in the client's, and all
// transports' ticks at once, so that each meets the same link at the same
// time.
#pragma once

#include "exchange.hpp"
#include "transports.hpp"

#include <string>
#include <vector>

namespace loss {

struct TickCaseOptions {
    std::string binary;
    std::string bridge_netns, client_netns;  // /run/netns/NAME
    std::string bridge_address;              // the bridge's on the link, as the client dials it
    std::vector<Transport> transports;
    std::vector<std::string> bridge_args;
    std::string bridge_log;  // a copy of the bridge's log goes there, unless empty
    TickPlan plan;
};

struct TransportTicks {
    Transport transport;
    TickLog upstream{0};    // client to game server, as the server logged them
    TickLog downstream{0};  // game server to client
    std::string error;      // what stopped it early, if anything
};

std::vector<TransportTicks> run_tick_case(const TickCaseOptions& options);

}  // namespace loss
