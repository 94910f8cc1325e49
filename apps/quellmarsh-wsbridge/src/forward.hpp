#pragma once

#include "route.hpp"
#include "ws_transport.hpp"

#include <string>

namespace qm {

// Client to game server: each binary message becomes one datagram. Completes
// with success when the client closes or its message stream ends.
Awaitable<Result<void>> forward_ws_to_udp(const std::string& peer, WsStream& ws, UdpSocket& udp,
                                                const Route& route);

// Game server to client: each datagram from the route's address and ports
// becomes one binary message. Only ever completes with an error.
Awaitable<Result<void>> forward_udp_to_ws(const std::string& peer, WsStream& ws, UdpSocket& udp,
                                                const Route& route);

}  // namespace qm
