#pragma once

#include "base/log_peer.hpp"
#include "base/repeated_warning.hpp"
#include "metrics/counters.hpp"
#include "relay/client_stream.hpp"
#include "relay/route.hpp"

#include <optional>
#include <string>

namespace qm {

// What the forwarding paths work on; all of it belongs to the connection.
struct RelayPath {
    const log::Peer& peer;
    ClientStream& client;
    UdpSocket& udp;
    const Route& route;
    ConnectionCounters& metrics;
    RepeatedWarning& drop_warnings;  // anyone can send the socket datagrams
};

// From the relay on a client may send datagram frames only: the reader
// refuses any other message from its header, before gathering it.
void accept_datagram_frames_only(ws::FrameReader& reader);

// Client to game server: the frames of one read, each binary message as one
// datagram, all of them in one sendmmsg. nullopt: read on; otherwise how the
// client-to-server half ends (success: the client's close).
Awaitable<std::optional<Result<void>>> relay_client_frames(const RelayPath& path, ClientRead& read);

// Game server to client: what one recvmmsg takes in, each datagram from the
// route's address and ports as one binary message, all of them in one gather
// write. Never waits; the error that ends the half, if any.
std::optional<Error> relay_datagrams(const RelayPath& path);

// How many drop warnings were held back since the last summary, if any, as
// one line: at the end of the flood (`due_summary`) or of the connection.
void summarise_drop_warnings(const log::Peer& peer, std::uint64_t held_back);

}  // namespace qm
