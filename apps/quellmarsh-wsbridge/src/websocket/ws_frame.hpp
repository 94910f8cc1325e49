#pragma once

// The RFC 6455 frame: opcodes, close statuses and header sizes for both
// directions, and the header of the frames the server sends (never masked,
// always final: one frame per message).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qm::ws {

namespace opcode {
inline constexpr std::uint8_t continuation = 0x0;
inline constexpr std::uint8_t text = 0x1;
inline constexpr std::uint8_t binary = 0x2;
inline constexpr std::uint8_t close = 0x8;
inline constexpr std::uint8_t ping = 0x9;
inline constexpr std::uint8_t pong = 0xA;
}  // namespace opcode

// Status codes the bridge sends in a close.
namespace close_code {
inline constexpr std::uint16_t none = 0;  // a close without a status
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t going_away = 1001;
inline constexpr std::uint16_t protocol_error = 1002;
inline constexpr std::uint16_t unsupported_data = 1003;
inline constexpr std::uint16_t bad_payload = 1007;
inline constexpr std::uint16_t policy_violation = 1008;
inline constexpr std::uint16_t too_big = 1009;
inline constexpr std::uint16_t internal_error = 1011;
}  // namespace close_code

inline constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;
inline constexpr std::size_t MAX_HEADER_BYTES = 10;
// The longest header a client may send: the 8-byte length and the masking key.
inline constexpr std::size_t MAX_CLIENT_HEADER_BYTES = 14;

// The header's size for a server frame with a payload of `length` bytes.
constexpr std::size_t header_size(std::size_t length) {
    return length < 126 ? 2 : length <= 0xffff ? 4 : 10;
}

// The size of a client frame's header as its second byte implies it: the
// length form and whether a masking key follows. An unmasked frame is judged
// without waiting for a key.
constexpr std::size_t client_header_size(std::uint8_t second) {
    const std::uint8_t len7 = second & 0x7F;
    return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((second & 0x80) ? 4 : 0);
}

// Writes the header of a final, unmasked frame into the first
// header_size(length) bytes of `out`; returns that size.
constexpr std::size_t write_header(std::span<std::uint8_t> out, std::uint8_t op, std::size_t length) {
    out[0] = static_cast<std::uint8_t>(0x80 | op);
    if (length < 126) {
        out[1] = static_cast<std::uint8_t>(length);
        return 2;
    }
    if (length <= 0xffff) {
        out[1] = 126;
        out[2] = static_cast<std::uint8_t>(length >> 8);
        out[3] = static_cast<std::uint8_t>(length);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(std::uint64_t{length} >> (56 - 8 * i));
    return 10;
}

static_assert(header_size(SIZE_MAX) == MAX_HEADER_BYTES);
static_assert(client_header_size(0xFF) == MAX_CLIENT_HEADER_BYTES);
static_assert(header_size(MAX_CONTROL_PAYLOAD) == 2, "a control frame's length fits in its second byte");

// A header for a payload of `length` bytes, ready to gather-write.
struct FrameHeader {
    std::array<std::uint8_t, MAX_HEADER_BYTES> bytes{};
    std::size_t size = 0;

    FrameHeader(std::uint8_t op, std::size_t length) : size(write_header(bytes, op, length)) {}
    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

// A close frame's payload: the status in network order and a short reason,
// or nothing.
struct ClosePayload {
    std::array<std::uint8_t, MAX_CONTROL_PAYLOAD> bytes{};
    std::size_t size = 0;

    explicit ClosePayload(std::uint16_t code, std::string_view reason = {}) {
        if (code == 0) return;
        bytes[0] = static_cast<std::uint8_t>(code >> 8);
        bytes[1] = static_cast<std::uint8_t>(code);
        size = 2 + std::min(reason.size(), bytes.size() - 2);
        std::copy_n(reason.begin(), size - 2, bytes.begin() + 2);
    }
    std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

}  // namespace qm::ws
