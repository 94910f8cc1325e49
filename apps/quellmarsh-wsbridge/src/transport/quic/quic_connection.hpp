#pragma once

#include "base/error.hpp"
#include "base/socket_address.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qm::quic {

using StreamId = std::int64_t;

// What the layer above (HTTP/3) hears from one QUIC connection. Every call
// comes on the connection's worker thread, from inside the endpoint's own
// event handling; the layer above may call back into the Connection from
// any of them. closed() is the last call, after which the Connection is gone.
class ConnectionEvents {
public:
    // The TLS handshake is done: the peer is a QUIC client that speaks h3.
    virtual void handshake_done() = 0;
    // Bytes of a stream, in order, from `offset`; `fin`: the peer's side has
    // ended. A stream the peer opens is announced by its first bytes (or fin).
    virtual void stream_data(StreamId id, std::uint64_t offset, std::span<const std::uint8_t> data, bool fin) = 0;
    // The peer reset its side of a stream, or asked us to stop sending on it.
    virtual void stream_reset(StreamId id, std::uint64_t app_error) = 0;
    // One QUIC DATAGRAM frame's payload.
    virtual void datagram(std::span<const std::uint8_t> payload) = 0;
    // Stream bytes written earlier have all been acknowledged, or stream
    // flow control opened: what write_stream() refused may be tried again.
    virtual void writable() = 0;
    // The peer moved to another address, validated: a player switching networks.
    virtual void path_changed(const SocketAddress& peer) = 0;
    // The connection is gone: `outcome` is an error for anything but our own
    // close() or the peer's application close with code 0.
    virtual void closed(Result<void> outcome) = 0;

protected:
    ~ConnectionEvents() = default;
};

enum class DatagramSent : std::uint8_t {
    sent,      // handed to QUIC (it may still be lost: datagrams are unreliable)
    too_big,   // over max_datagram_payload(): take the stream path
    blocked,   // congestion window or pacing: dropped, counted by the caller
};

// One QUIC connection as the layer above drives it. Writes are gathered and
// go out when the endpoint's event handling ends (one batch of packets for
// all that an event produced), or at flush().
class Connection {
public:
    virtual void set_events(ConnectionEvents& events) = 0;
    virtual const SocketAddress& peer() const = 0;

    // A new unidirectional stream of ours; an error when the peer allows no more.
    virtual Result<StreamId> open_uni_stream() = 0;
    // Queues bytes on a stream (the connection keeps its own copy until they
    // are acknowledged); `fin` ends our side. Bytes over the bound of
    // unacknowledged stream data are refused whole (error), nothing queued.
    virtual Result<void> write_stream(StreamId id, std::span<const std::uint8_t> data, bool fin) = 0;
    // Bytes queued on stream writes and not yet acknowledged, over all streams.
    virtual std::size_t unacknowledged_stream_bytes() const = 0;
    virtual void reset_stream(StreamId id, std::uint64_t app_error) = 0;
    // One DATAGRAM frame made of `parts`, in order, without copying them first.
    virtual DatagramSent send_datagram(std::span<const std::span<const std::uint8_t>> parts) = 0;
    // The largest datagram payload the peer takes now (its transport
    // parameter, less framing, within the current path's packet size).
    virtual std::size_t max_datagram_payload() const = 0;
    // A PING frame now: keeps NAT bindings warm.
    virtual void ping() = 0;
    // Sends CONNECTION_CLOSE with an application error code; closed() follows.
    virtual void close(std::uint64_t app_error, std::string_view reason) = 0;
    // Packets of what was queued so far go out now.
    virtual void flush() = 0;

protected:
    ~Connection() = default;
};

// What an endpoint asks of the layer above when a new client's handshake
// begins: its ConnectionEvents, or null to refuse the connection (it is
// dropped without an answer).
class Acceptor {
public:
    virtual ConnectionEvents* accept(Connection& connection) = 0;

protected:
    ~Acceptor() = default;
};

}  // namespace qm::quic
