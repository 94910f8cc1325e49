#pragma once

// What ties streams and datagrams to a WebTransport session: a stream's
// opening bytes, and the HTTP datagram's quarter stream ID.

#include "http3/h3_error.hpp"
#include "http3/varint.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace qm::h3 {

// A bidirectional stream's first varint when it belongs to a session (in
// place of a frame type); a unidirectional stream's type is uni_stream_type::webtransport.
inline constexpr std::uint64_t WEBTRANSPORT_BIDI_SIGNAL = 0x41;

// Signal or type, then the session ID: at most 16 bytes.
inline constexpr std::size_t MAX_STREAM_PREAMBLE_BYTES = 2 * MAX_VARINT_BYTES;

struct StreamHeader {
    enum class Kind : std::uint8_t {
        need_more,
        webtransport,  // `session_id`: the CONNECT stream's ID; what follows is the session's data
        http3,         // bidirectional: a request stream; replay `replay` into its FrameReader first
        uni,           // unidirectional, not WebTransport: `type` (control, QPACK, push, unknown)
    };
    Kind kind = Kind::need_more;
    std::uint64_t session_id = 0;
    std::uint64_t type = 0;
    // http3: the bytes taken that begin the first frame; a view into the
    // reader, valid while it lives where it is.
    std::span<const std::uint8_t> replay{};
};

// The opening of a stream the peer started.
class StreamHeaderReader {
public:
    enum class Direction : std::uint8_t { bidirectional, unidirectional };
    explicit StreamHeaderReader(Direction direction) : direction_(direction) {}

    // Takes bytes from the front of `input`, advancing it, up to the end of
    // the header; then the same answer again without taking anything.
    StreamHeader next(std::span<const std::uint8_t>& input);

private:
    Direction direction_;
    std::array<std::uint8_t, MAX_STREAM_PREAMBLE_BYTES> held_{};
    std::uint8_t size_ = 0;
    StreamHeader done_;
};

// Our streams' openings, written to the front of `out`; their length.
std::size_t write_bidi_stream_preamble(std::uint64_t session_id, std::span<std::uint8_t, MAX_STREAM_PREAMBLE_BYTES> out);
std::size_t write_uni_stream_preamble(std::uint64_t session_id, std::span<std::uint8_t, MAX_STREAM_PREAMBLE_BYTES> out);

struct HttpDatagram {
    std::uint64_t session_id;  // the quarter stream ID times 4
    std::span<const std::uint8_t> payload;  // a view into the QUIC datagram
};

// A QUIC DATAGRAM's payload as an HTTP datagram; H3_DATAGRAM_ERROR when it
// is too short for its quarter stream ID.
Outcome<HttpDatagram> parse_http_datagram(std::span<const std::uint8_t> datagram);

// The quarter stream ID of `session_id` (a client-initiated bidirectional
// stream's ID), written to `prefix`; its length. The payload goes after it
// as a part of its own, never copied.
std::size_t write_http_datagram_prefix(std::uint64_t session_id, std::span<std::uint8_t, MAX_VARINT_BYTES> prefix);

// A WebTransport application error code (stream resets and stop-sendings)
// in HTTP/3's code space and back; none for a code outside WebTransport's range.
std::uint64_t webtransport_code_to_h3(std::uint32_t code);
std::optional<std::uint32_t> h3_code_to_webtransport(std::uint64_t code);

}  // namespace qm::h3
