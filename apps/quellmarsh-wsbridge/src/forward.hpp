#pragma once

#include "client_stream.hpp"
#include "route.hpp"

#include <string>

namespace qm {

// Client to game server: each binary message becomes one datagram; the
// datagrams of one read go out in one sendmmsg. Completes with success when
// the client closes or its stream ends.
Awaitable<Result<void>> forward_ws_to_udp(const std::string& peer, ClientStream& client, UdpSocket& udp,
                                          const Route& route);

// Game server to client: each datagram from the route's address and ports
// becomes one binary message; what one recvmmsg yields goes out in one gather
// write. Only ever completes with an error.
Awaitable<Result<void>> forward_udp_to_ws(const std::string& peer, ClientStream& client, UdpSocket& udp,
                                          const Route& route);

}  // namespace qm
