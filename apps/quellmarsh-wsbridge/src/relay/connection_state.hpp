#pragma once

#include "base/log_peer.hpp"
#include "relay/client_stream.hpp"
#include "relay/loop_data.hpp"
#include "relay/moving_session.hpp"
#include "relay/resolve.hpp"
#include "transport/tls_context.hpp"
#include "transport/transport.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace qm {

// Where a connection is in its life; it only ever moves forward, and it
// alone says what may happen next.
enum class ConnectionPhase : std::uint8_t {
    upgrading,    // reading the upgrade request and answering it
    handshaking,  // the hello, its checks, the host lookup and the reply
    relaying,     // both datagram paths run
    draining,     // stopped while relaying: the close waits behind output the client has yet to read
    closing,      // the outcome is settled and the client's stream closed; what is pending completes
    ended,        // the closing line is written
};

// What decided the connection's end from outside its own steps, if
// anything: set once, by the first to decide. The outcome and the closing
// line follow from it and the phase.
enum class Ending : std::uint8_t {
    open,               // nothing yet: the steps' own outcome stands
    nothing_came,       // the client left before its first byte: a port check, counted apart
    refused_quietly,    // refused with a flood of others: neither its accepted nor its closing line goes out
    handshake_timeout,  // before relaying
    idle_timeout,       // relaying
    stopped,            // a graceful stop
};

// The error a connection that timed out ends with, in the phase it timed out in.
Error timeout_error(const ConnectionPolicy& policy, Ending timeout, ConnectionPhase phase);

// What a connection holds for the steps of its life and for their end.
struct ConnectionState {
    using Clock = WorkerClock::Clock;

    ConnectionState(std::unique_ptr<Transport> transport, const tcp::endpoint& peer, LoopData& loop,
                    std::shared_ptr<const TlsServerContext> tls);

    // The worker's: its open connections, counters, buffers, what all share.
    LoopData& loop;
    const SharedState& shared;
    ConnectionCounters& metrics;
    // As log lines name it: the TCP peer, until a PROXY header or a trusted
    // proxy says who the client is.
    log::Peer peer;
    // The TCP peer, which the accepted line names, while that line waits for
    // the place of a client whose address came later.
    log::Peer tcp_peer;
    // The client's address, by which it is trusted or counted.
    asio::ip::address client_ip;
    std::optional<AddressKey> counted_as;
    // With one, the connection speaks TLS first, with the certificate
    // current when it was accepted; none: plain ws.
    const std::shared_ptr<const TlsServerContext> tls;
    ClientStream client;
    ConnectionPhase phase = ConnectionPhase::upgrading;
    Ending ending = Ending::open;
    // The accepted line is out: once the connection is let in, or before its
    // first other line. Which line is due, not how the connection ends.
    bool announced = false;
    // Until relaying, when the connection was accepted; then when the client
    // was last heard from (on the sweep's coarse clock).
    Clock::time_point since;
    Clock::time_point pinged;
    PendingLookup lookup;
    // With a resume window: the token the success reply carries.
    std::optional<std::string> resume_token;
    // A session taken over by the hello's token, for the relay to go on with.
    std::unique_ptr<MovingSession> resumed;

    void advance(ConnectionPhase next) {
        if (next > phase) phase = next;
    }
    void end_as(Ending how) {
        if (ending == Ending::open) ending = how;
    }
    bool timed_out() const { return ending == Ending::handshake_timeout || ending == Ending::idle_timeout; }
    // The error a timed-out connection ends with, in the phase it timed out in.
    Error timeout_error() const;
    // The accepted line, unless it is out already or held back.
    void announce();
    // From now on the connection goes by `peer` in its lines.
    void rename(log::Peer next);
    // A failure before the upgrade in `stage`, unless the client ended its
    // stream before its first byte: that is counted apart, its closing line at debug.
    void count_failure(HandshakeStage stage, bool nothing_came);
    // An error before the upgrade, as the closing line gives it.
    Error failed_before_upgrade(Error error, std::string_view step) const;
    // The closing line, once: the outcome as the ending and phase show it.
    void write_closing_line(const Result<void>& outcome);
};

}  // namespace qm
