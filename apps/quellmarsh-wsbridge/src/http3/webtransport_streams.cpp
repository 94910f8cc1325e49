/*
 * Reads and writes the bytes that tie a stream or datagram to a WebTransport session, and maps
 * application error codes to HTTP/3's and back. StreamHeaderReader takes a peer's stream up to the
 * point where its kind is known, while the preamble writers produce the same layout for our own
 * streams. All integers go through the varint functions.
 */
#include "http3/webtransport_streams.hpp"

#include "http3/settings.hpp"

namespace qm::h3 {

namespace {

// WebTransport's application codes sit in this range of HTTP/3's, stepping
// over the reserved codes 0x1f * N + 0x21 that fall within it.
constexpr std::uint64_t WT_CODE_FIRST = 0x52e4a40fa8db;
// Where the largest code lands: WT_CODE_FIRST + 0xffffffff + 0xffffffff / 0x1e.
constexpr std::uint64_t WT_CODE_LAST = 0x52e5ac983162;

// The largest quarter stream ID: stream IDs stop at 2^62 - 1.
constexpr std::uint64_t MAX_QUARTER_STREAM_ID = (std::uint64_t{1} << 60) - 1;

// Session ID 4 on a bidirectional stream gives 0x40 0x41 0x04, three bytes, as 0x41 is too big for
// a one-byte varint. Returns 0 when the session ID cannot be encoded, even though the first varint
// is then already in `out`.
std::size_t write_preamble(std::uint64_t first, std::uint64_t session_id, std::span<std::uint8_t> out) {
    const std::size_t head = write_varint(first, out);
    const std::size_t id = write_varint(session_id, out.subspan(head));
    return id == 0 ? 0 : head + id;
}

}  // namespace

StreamHeader StreamHeaderReader::next(std::span<const std::uint8_t>& input) {
    // Goes byte by byte so that nothing past the header leaves `input`. Two varints of at most 8
    // bytes fit held_ exactly.
    while (done_.kind == StreamHeader::Kind::need_more && !input.empty()) {
        held_[size_++] = input.front();
        input = input.subspan(1);
        const std::span<const std::uint8_t> held(held_.data(), size_);
        const auto first = read_varint(held);
        if (!first) continue;
        const std::uint64_t expected =
            direction_ == Direction::bidirectional ? WEBTRANSPORT_BIDI_SIGNAL : uni_stream_type::webtransport;
        if (first->value != expected) {
            if (direction_ == Direction::bidirectional) {
                // The varint already taken is the first frame's type, so it has to be handed back
                // through replay.
                done_ = {.kind = StreamHeader::Kind::http3};
            } else {
                done_ = {.kind = StreamHeader::Kind::uni, .type = first->value};
            }
            break;
        }
        const auto session = read_varint(held.subspan(first->size));
        if (session) done_ = {.kind = StreamHeader::Kind::webtransport, .session_id = session->value};
    }
    // Made afresh each time, so that a reader that was moved hands out its own bytes.
    StreamHeader header = done_;
    if (header.kind == StreamHeader::Kind::http3) header.replay = std::span<const std::uint8_t>(held_.data(), size_);
    return header;
}

std::size_t write_bidi_stream_preamble(std::uint64_t session_id, std::span<std::uint8_t, MAX_STREAM_PREAMBLE_BYTES> out) {
    return write_preamble(WEBTRANSPORT_BIDI_SIGNAL, session_id, out);
}

std::size_t write_uni_stream_preamble(std::uint64_t session_id, std::span<std::uint8_t, MAX_STREAM_PREAMBLE_BYTES> out) {
    return write_preamble(uni_stream_type::webtransport, session_id, out);
}

Outcome<HttpDatagram> parse_http_datagram(std::span<const std::uint8_t> datagram) {
    const auto quarter = read_varint(datagram);
    if (!quarter) return Fault{ErrorCode::datagram_error, "datagram too short for its quarter stream ID"};
    // Keeps the multiplication by 4 within the range of stream IDs.
    if (quarter->value > MAX_QUARTER_STREAM_ID) return Fault{ErrorCode::datagram_error, "quarter stream ID past any stream"};
    return HttpDatagram{.session_id = quarter->value * 4, .payload = datagram.subspan(quarter->size)};
}

std::size_t write_http_datagram_prefix(std::uint64_t session_id, std::span<std::uint8_t, MAX_VARINT_BYTES> prefix) {
    return write_varint(session_id / 4, prefix);
}

// One code is skipped after every 0x1e: 29 maps to WT_CODE_FIRST + 29, but 30 maps to
// WT_CODE_FIRST + 31, because + 30 is reserved.
std::uint64_t webtransport_code_to_h3(std::uint32_t code) { return WT_CODE_FIRST + code + code / 0x1e; }

std::optional<std::uint32_t> h3_code_to_webtransport(std::uint64_t code) {
    if (code < WT_CODE_FIRST || code > WT_CODE_LAST) return std::nullopt;
    if ((code - 0x21) % 0x1f == 0) return std::nullopt;
    const std::uint64_t shifted = code - WT_CODE_FIRST;
    // Takes the skipped codes out again: an offset of 31 gives 31 - 1 = 30.
    return static_cast<std::uint32_t>(shifted - shifted / 0x1f);
}

}  // namespace qm::h3
