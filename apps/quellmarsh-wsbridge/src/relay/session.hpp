#pragma once

#include "base/log_peer.hpp"
#include "base/repeated_warning.hpp"
#include "metrics/counters.hpp"
#include "policy/datagram_quota.hpp"
#include "relay/route.hpp"
#include "relay/session_client.hpp"
#include "relay/worker_clock.hpp"
#include "relay/worker_buffers.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <span>

namespace qm {

// What a player has with a game server: the route, the UDP socket, the two
// datagram paths and their counters and warnings. It relays for one client
// side at a time. Both paths are readiness callbacks: while idle it holds
// a wait on its socket and nothing else, and a buffer only while a send
// waits for the socket to take it. One thread only.
class Session {
public:
    using Clock = std::chrono::steady_clock;

    // A message from the client that ends the relay, and what kind of fault it is.
    struct FrameFault {
        enum class Kind : std::uint8_t { no_port, too_big, not_routed } kind;
        Error error;
    };

    // The peer is copied: a kept session outlives the connection that named it.
    Session(log::Peer peer, Route route, ConnectionCounters& metrics, WorkerBuffers& buffers,
            const Executor& executor);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The UDP socket, in the server's own family: an IPv4 socket cannot reach
    // an IPv6 server.
    Result<void> open();
    // The socket of a session kept elsewhere, taken over as it is: the game
    // server sees the same source port.
    Result<void> adopt(int udp_descriptor);
    // Datagrams from the server go to `client` from now on.
    void attach(SessionClient& client);
    // Closes the socket: both paths end, through the waits they hold.
    void stop();
    // Both paths end, through the waits they hold, but the socket stays
    // open: the session outlives its client side, to be attached again.
    void pause();
    // Once both paths have ended: the socket's descriptor, now the caller's.
    int release();
    const Route& route() const { return route_; }
    // From now on the client's datagrams are held to `quota`, timed by the
    // worker's clock. Without a call they are not limited, and not looked at.
    void limit(const DatagramQuota& quota, const WorkerClock& clock);

    // Frames in: one message (port first) from the client into `batch`, as
    // a datagram that points into the message; or the fault it is. One over
    // the quota adds nothing and is no fault: it is dropped and counted.
    std::optional<FrameFault> take_frame(std::span<const std::uint8_t> message, SendBatch& batch);
    // Sends the batch in as few system calls as the socket takes. nullopt:
    // the socket is full; the client side hears frames_sent() once it is
    // out, and `batch` must stay as it is until then.
    std::optional<Result<void>> send(SendBatch& batch);

    // Writable: output towards the client has drained, or failed.
    void client_writable(const error_code& ec);

    // The sweep: a summary of drop warnings, once the flood is over.
    void sweep(Clock::time_point now);
    // The drop warnings still held back, summarised: at the connection's end.
    void summarise_held_back();
    // A datagram dropped on its way: its warning, unless a flood of them is
    // held back for a summary. The client side's drops join the session's.
    template <class Write>
    void warn_of_drop(Write&& write);

private:
    void wait_for_datagrams();
    void on_datagrams(const error_code& ec);
    void on_udp_writable(const error_code& ec);
    std::optional<Result<void>> send_from(SendBatch& batch, std::size_t done);
    // Server to client: what one recvmmsg takes in. Never waits; the error that ends the path, if any.
    std::optional<Error> relay_datagrams();

    const log::Peer peer_;
    const Route route_;
    ConnectionCounters& metrics_;
    WorkerBuffers& buffers_;
    UdpSocket udp_;
    SessionClient* client_ = nullptr;
    RepeatedWarning drop_warnings_;  // anyone can send the socket datagrams
    struct Quota {
        DatagramBucket bucket;
        const WorkerClock& clock;
    };
    // Apart from the session: none unless the client's datagrams are limited.
    std::unique_ptr<Quota> quota_;
    // A send waiting for the socket: the batch and how much of it is out.
    SendBatch* waiting_ = nullptr;
    std::size_t waiting_done_ = 0;
    // Paused: no wait starts, so that a path between two of them ends too.
    bool paused_ = false;
};

// How many drop warnings were held back since the last summary, if any, as
// one line: at the end of the flood or of the connection.
void summarise_drop_warnings(const log::Peer& peer, std::uint64_t held_back);

template <class Write>
void Session::warn_of_drop(Write&& write) {
    warn_repeated(drop_warnings_, write, [&](std::uint64_t held_back) { summarise_drop_warnings(peer_, held_back); });
}

}  // namespace qm
