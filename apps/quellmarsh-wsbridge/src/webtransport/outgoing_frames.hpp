#pragma once

#include "transport/quic/quic_connection.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qm::webtransport {

// Free bytes a caller leaves in front of each frame it hands to
// send_frame(): a stream record's length goes there, so the frame is
// written with it in one piece (an HTTP datagram's prefix is a part of its own).
inline constexpr std::size_t SEND_ROOM = 2;

enum class FrameSent : std::uint8_t {
    datagram,     // as one HTTP datagram (it may still be lost)
    stream,       // as a record on our unidirectional stream
    blocked,      // dropped (congestion; or no stream left for a large one): the caller counts it
    stream_full,  // the stream path holds all it may: not sent; writable() follows
    closed,       // no session open (not yet, or no longer): not sent
    bad_frame,    // under 2 or over MAX_FRAME_BYTES bytes: not sent
};

// Our frames to the client of one session: each as one HTTP datagram when it
// fits, else as a record on a unidirectional stream of ours, opened at the
// first such frame and kept for the session. Datagrams go whenever QUIC
// takes them: the H3 datagram setting is not waited for, as clients have
// announced it under other identifiers.
class OutgoingFrames {
public:
    OutgoingFrames(quic::Connection& connection, std::uint64_t session_id)
        : connection_(connection), session_id_(session_id) {}

    // `frame` with the record header's room writable in front of it.
    FrameSent send(std::span<std::uint8_t> frame);
    // The client stopped stream `id`: whether it was our records stream,
    // which the next large frame then opens anew.
    bool stopped(quic::StreamId id);
    // The largest frame that goes as one datagram now.
    std::size_t max_datagram_frame() const;

private:
    FrameSent send_record(std::span<std::uint8_t> frame);

    quic::Connection& connection_;
    std::uint64_t session_id_;
    std::optional<quic::StreamId> record_stream_;
};

}  // namespace qm::webtransport
