#pragma once

#include "http3/capsule.hpp"
#include "http3/h3_error.hpp"
#include "transport/quic/quic_connection.hpp"
#include "webtransport/outgoing_frames.hpp"
#include "webtransport/peer_stream.hpp"
#include "webtransport/session_events.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qm::webtransport {

// HTTP/3 for WebTransport over one QUIC connection, serving one session:
// control streams, the extended CONNECT, the session's streams and HTTP
// datagrams, and its close. Lives on the connection's worker thread.
class H3Connection final : public quic::ConnectionEvents {
public:
    H3Connection(quic::Connection& connection, SessionEvents& events);
    H3Connection(const H3Connection&) = delete;
    H3Connection& operator=(const H3Connection&) = delete;

    // The reply to the hello, then the end of our side of the hello stream.
    Result<void> write_hello_reply(std::span<const std::uint8_t> bytes);
    // `frame` (port first) with SEND_ROOM writable bytes in front of it.
    FrameSent send_frame(std::span<std::uint8_t> frame);
    // CLOSE_WEBTRANSPORT_SESSION with `code` and `reason` (cut to 1024 bytes
    // at a character's start) and the CONNECT stream's end, once the hello's
    // reply (if one went) is acknowledged; the QUIC connection's close is
    // left to the client, or to close_now(). Before a session is open: the
    // QUIC connection's close.
    void close(std::uint32_t code, std::string_view reason);
    // A close waits for an acknowledgement or for the client's own close:
    // the sweep's bound ends the wait with close_now().
    bool closing() const { return phase_ == Phase::closing && !quic_close_sent_; }
    void close_now();
    // HTTP/3 GOAWAY on our control stream: no request after the session's.
    void go_away();
    void ping() { connection_.ping(); }
    // The largest frame that goes as one datagram now.
    std::size_t max_datagram_frame() const { return out_ ? out_->max_datagram_frame() : 0; }
    const SocketAddress& peer() const { return connection_.peer(); }
    // Datagrams dropped: outside the session, or before and after it.
    std::uint64_t stray_datagrams() const { return stray_datagrams_; }

    // quic::ConnectionEvents
    void handshake_done() override;
    void stream_data(quic::StreamId id, std::uint64_t offset, std::span<const std::uint8_t> data,
                     bool fin) override;
    void stream_reset(quic::StreamId id, std::uint64_t app_error) override;
    void datagram(std::span<const std::uint8_t> payload) override;
    void writable() override;
    void path_changed(const SocketAddress& peer) override;
    void closed(Result<void> outcome) override;

private:
    enum class Phase : std::uint8_t {
        awaiting_connect,
        open,     // the CONNECT answered 200
        closing,  // the session has ended; the QUIC close waits for acknowledgements
    };

    PeerStream* find(quic::StreamId id);
    void forget(quic::StreamId id);
    void read(PeerStream& stream, std::span<const std::uint8_t> data, bool fin);
    // What the stream's opening says it is; false when that ended the connection.
    bool take_role(PeerStream& stream, const h3::StreamHeader& header);
    void read_control(PeerStream::Control& control, std::span<const std::uint8_t> data, bool fin);
    void read_request(PeerStream& stream, std::span<const std::uint8_t> data, bool fin);
    void answer(PeerStream& stream, std::span<const std::uint8_t> field_section);
    void refuse(PeerStream& stream, std::uint16_t status);
    void read_capsules(std::span<const std::uint8_t> data);
    void read_records(PeerStream& stream, std::span<const std::uint8_t> data, bool fin);
    bool is_session(quic::StreamId id) const { return session_ && *session_ == id; }

    // The session ends (once): the CONNECT stream's end, then the QUIC close.
    void end_session(SessionEnd end);
    void close_when_acknowledged();
    bool hello_reply_in_flight() const;
    // Our close capsule and the CONNECT stream's end.
    void send_held_close();
    void fail_connection(h3::Fault fault);
    void close_connection();
    void report(SessionEnd end);

    quic::Connection& connection_;
    SessionEvents& events_;
    Phase phase_ = Phase::awaiting_connect;
    std::vector<PeerStream> streams_;
    std::optional<quic::StreamId> control_stream_;  // ours
    bool peer_control_ = false;
    bool peer_qpack_encoder_ = false;
    bool peer_qpack_decoder_ = false;
    quic::StreamId next_request_ = 0;  // the lowest client bidirectional stream not yet seen
    std::optional<quic::StreamId> session_;  // the CONNECT stream
    std::optional<quic::StreamId> hello_;
    bool hello_replied_ = false;
    bool hello_reply_acknowledged_ = false;
    // Our close capsule, held while the hello's reply is unacknowledged.
    std::optional<std::vector<std::uint8_t>> held_close_;
    // Our close has gone: the QUIC connection's close is the client's.
    bool close_left_to_client_ = false;
    bool connect_fin_sent_ = false;
    bool goaway_sent_ = false;
    std::optional<OutgoingFrames> out_;
    h3::CapsuleReader capsules_;
    bool reported_ = false;
    bool quic_close_sent_ = false;
    std::uint64_t stray_datagrams_ = 0;
};

}  // namespace qm::webtransport
