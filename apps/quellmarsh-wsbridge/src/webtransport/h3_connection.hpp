#pragma once

#include "transport/quic/quic_connection.hpp"
#include "webtransport/session_events.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace qm::webtransport {

// Free bytes a caller leaves in front of each frame it hands to
// send_frame(): the HTTP datagram prefix or the stream record's length goes
// there, so the frame itself is never copied.
inline constexpr std::size_t SEND_ROOM = 4;

enum class FrameSent : std::uint8_t {
    datagram,     // as one HTTP datagram (it may still be lost)
    stream,       // as a record on our unidirectional stream
    blocked,      // the datagram was dropped (congestion): the caller counts it
    stream_full,  // the stream path holds all it may: not sent; writable() follows
    closed,       // no session open (not yet, or no longer): not sent
};

// HTTP/3 for WebTransport over one QUIC connection, serving one session:
// control streams, the extended CONNECT, the session's streams and HTTP
// datagrams, and its close. Lives on the connection's worker thread.
class H3Connection final : public quic::ConnectionEvents {
public:
    H3Connection(quic::Connection& connection, SessionEvents& events);
    ~H3Connection();
    H3Connection(const H3Connection&) = delete;
    H3Connection& operator=(const H3Connection&) = delete;

    // The reply to the hello, then the end of our side of the hello stream.
    Result<void> write_hello_reply(std::span<const std::uint8_t> bytes);
    // `frame` (port first) with SEND_ROOM writable bytes in front of it.
    FrameSent send_frame(std::span<std::uint8_t> frame);
    // CLOSE_WEBTRANSPORT_SESSION with `code` and `reason` (≤ 1024 bytes,
    // cut at a character's start), the CONNECT stream's end, then the QUIC
    // connection's close once both are acknowledged (or at close_now()).
    // Before a session is open: the QUIC connection's close at once.
    void close(std::uint32_t code, std::string_view reason);
    // A close() still waits for its acknowledgement: the sweep's bound.
    bool closing() const;
    void close_now();
    // HTTP/3 GOAWAY on our control stream: no new requests.
    void go_away();
    void ping();
    // The largest frame that goes as one datagram now.
    std::size_t max_datagram_frame() const;
    const SocketAddress& peer() const;

    // quic::ConnectionEvents
    void handshake_done() override;
    void stream_data(quic::StreamId id, std::uint64_t offset, std::span<const std::uint8_t> data,
                     bool fin) override;
    void stream_reset(quic::StreamId id, std::uint64_t app_error) override;
    void datagram(std::span<const std::uint8_t> payload) override;
    void writable() override;
    void path_changed(const SocketAddress& peer) override;
    void closed(Result<void> outcome) override;

    // Datagrams for another session, or before ours: dropped.
    std::uint64_t stray_datagrams() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace qm::webtransport
