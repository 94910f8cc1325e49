#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm {

// Largest datagram payload in either direction; the two-byte port prefix is extra.
inline constexpr std::size_t MAX_PACKET_BYTES = 4096;
inline constexpr std::size_t PORT_PREFIX_BYTES = 2;
inline constexpr std::size_t MAX_FRAME_BYTES = MAX_PACKET_BYTES + PORT_PREFIX_BYTES;

struct DecodedFrame {
    std::uint16_t port;
    std::span<const std::uint8_t> payload;  // a view into the decoded message
};

// Why a message of PORT_PREFIX_BYTES + `payload_size` bytes cannot be decoded.
Error frame_payload_too_large(std::uint64_t payload_size);

// Borrows: the payload refers into `message`; never allocates on success.
Result<DecodedFrame> decode_frame(std::span<const std::uint8_t> message);

// One allocation of exactly payload.size() + 2 bytes.
Result<std::vector<std::uint8_t>> encode_frame(std::uint16_t port, std::span<const std::uint8_t> payload);

// Frames a datagram that was received PORT_PREFIX_BYTES into `buffer`:
// writes the port into the reserved front and returns the first
// payload_size + 2 bytes of `buffer` as the frame. No allocation.
Result<std::span<const std::uint8_t>> frame_in_place(std::uint16_t port, std::span<std::uint8_t> buffer,
                                                     std::size_t payload_size);

}  // namespace qm
