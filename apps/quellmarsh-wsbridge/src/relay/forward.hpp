#pragma once

#include "metrics/counters.hpp"
#include "relay/client_stream.hpp"
#include "relay/route.hpp"

#include <optional>
#include <string>

namespace qm {

// What the forwarding paths work on; all of it belongs to the connection.
struct RelayPath {
    const std::string& peer;
    ClientStream& client;
    UdpSocket& udp;
    const Route& route;
    ConnectionCounters& metrics;
};

// Client to game server: the frames of one read, each binary message as one
// datagram, all of them in one sendmmsg. nullopt: read on; otherwise how the
// client-to-server half ends (success: the client's close).
Awaitable<std::optional<Result<void>>> relay_client_frames(const RelayPath& path, ClientRead& read);

// Game server to client: what one recvmmsg takes in, each datagram from the
// route's address and ports as one binary message, all of them in one gather
// write. Never waits; the error that ends the half, if any.
std::optional<Error> relay_datagrams(const RelayPath& path);

}  // namespace qm
