#include "webtransport/outgoing_frames.hpp"

#include "http3/frame_records.hpp"
#include "http3/varint.hpp"
#include "http3/webtransport_streams.hpp"

#include <algorithm>
#include <array>

namespace qm::webtransport {

static_assert(h3::RECORD_HEADER_BYTES == SEND_ROOM, "a record's header goes in the room in front of its frame");

FrameSent OutgoingFrames::send(std::span<std::uint8_t> frame) {
    if (frame.size() < PORT_PREFIX_BYTES || frame.size() > MAX_FRAME_BYTES) return FrameSent::bad_frame;
    std::array<std::uint8_t, h3::MAX_VARINT_BYTES> prefix{};
    const std::size_t prefix_size = h3::write_http_datagram_prefix(session_id_, prefix);
    if (prefix_size + frame.size() <= connection_.max_datagram_payload()) {
        const std::array<std::span<const std::uint8_t>, 2> parts = {std::span<const std::uint8_t>(prefix.data(), prefix_size),
                                                                    frame};
        switch (connection_.send_datagram(parts)) {
            case quic::DatagramSent::sent: return FrameSent::datagram;
            case quic::DatagramSent::blocked: return FrameSent::blocked;
            case quic::DatagramSent::too_big: break;  // the path shrank since we asked
        }
    }
    return send_record(frame);
}

FrameSent OutgoingFrames::send_record(std::span<std::uint8_t> frame) {
    const auto header = h3::record_header(frame.size());  // in range: send() saw to it
    if (!record_stream_) {
        auto opened = connection_.open_uni_stream();
        if (!opened) return FrameSent::blocked;  // the client allows no stream more: dropped as a datagram is
        std::array<std::uint8_t, h3::MAX_STREAM_PREAMBLE_BYTES> preamble{};
        const std::size_t size = h3::write_uni_stream_preamble(session_id_, preamble);
        if (!connection_.write_stream(*opened, std::span(preamble).first(size), false)) {
            connection_.reset_stream(*opened, h3::webtransport_code_to_h3(0));
            return FrameSent::stream_full;
        }
        record_stream_ = *opened;
    }
    // One write for header and frame: a refused write leaves the stream as it was.
    std::uint8_t* const record = frame.data() - h3::RECORD_HEADER_BYTES;
    std::copy(header->begin(), header->end(), record);
    if (!connection_.write_stream(*record_stream_, {record, h3::RECORD_HEADER_BYTES + frame.size()}, false))
        return FrameSent::stream_full;
    return FrameSent::stream;
}

bool OutgoingFrames::stopped(quic::StreamId id) {
    if (record_stream_ != id) return false;
    record_stream_.reset();
    return true;
}

std::size_t OutgoingFrames::max_datagram_frame() const {
    const std::size_t prefix = h3::varint_size(session_id_ / 4);
    const std::size_t payload = connection_.max_datagram_payload();
    return payload > prefix ? payload - prefix : 0;
}

}  // namespace qm::webtransport
