#pragma once

// HTTP/3 frames: `[type: varint][length: varint][payload]`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm::h3 {

namespace frame_type {
inline constexpr std::uint64_t data = 0x00;
inline constexpr std::uint64_t headers = 0x01;
inline constexpr std::uint64_t cancel_push = 0x03;
inline constexpr std::uint64_t settings = 0x04;
inline constexpr std::uint64_t push_promise = 0x05;
inline constexpr std::uint64_t goaway = 0x07;
inline constexpr std::uint64_t max_push_id = 0x0d;
}  // namespace frame_type

// HTTP/2's PRIORITY, PING, WINDOW_UPDATE and CONTINUATION: an error on any stream.
bool is_http2_frame_type(std::uint64_t type);

// Type and length, at most 16 bytes.
inline constexpr std::size_t MAX_FRAME_HEADER_BYTES = 16;

// Writes a frame header to the front of `out`; its length, or 0 when `out`
// is too short (or a value over the varint range).
std::size_t write_frame_header(std::uint64_t type, std::uint64_t length, std::span<std::uint8_t> out);

// Appends one whole frame.
void append_frame(std::vector<std::uint8_t>& out, std::uint64_t type, std::span<const std::uint8_t> payload);

}  // namespace qm::h3
