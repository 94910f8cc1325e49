#pragma once

// The client's side of WebSocket framing, for tests and benchmarks that
// speak to the bridge over a plain socket: masked client frames of any form
// (including ones a well-behaved client never sends), close payloads, and
// the head of a server frame read back.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace testkit {

inline constexpr std::uint8_t FIN = 0x80;
inline constexpr std::uint8_t OP_CONTINUATION = 0x0, OP_TEXT = 0x1, OP_BINARY = 0x2, OP_CLOSE = 0x8, OP_PING = 0x9,
                              OP_PONG = 0xA;

// A masking key: its four bytes, in memory order, are the key as sent.
using MaskKey = std::uint32_t;
constexpr MaskKey mask_key(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
    return std::bit_cast<MaskKey>(std::array<std::uint8_t, 4>{b0, b1, b2, b3});
}

// How a payload length is written: the shortest form, or the 64-bit form
// whatever the size (which a server must still take).
enum class LengthForm { shortest, long_form };

// The largest header: two bytes, an eight-byte length and the key.
inline constexpr std::size_t MAX_CLIENT_HEADER = 14;

// The size of a masked client frame's header.
constexpr std::size_t client_header_size(std::uint64_t length, LengthForm form) {
    const std::size_t length_bytes = form == LengthForm::long_form ? 8 : length < 126 ? 0 : length <= 0xffff ? 2 : 8;
    return 2 + length_bytes + sizeof(MaskKey);
}

// Writes the header of a client frame with this first byte (FIN, RSV bits,
// opcode) announcing `length` bytes masked with `key`; returns its size.
std::size_t write_client_header(unsigned char* out, std::uint8_t first_byte, std::uint64_t length, MaskKey key,
                                LengthForm form = LengthForm::shortest);

// XORs `size` bytes with the key, as the first of a payload.
void apply_mask(unsigned char* bytes, std::size_t size, MaskKey key);

// Appends one whole masked client frame holding `body` to a byte buffer
// (std::string or std::vector of bytes).
template <class Buffer>
void append_masked_frame(Buffer& out, std::uint8_t first_byte, const void* body, std::size_t size, MaskKey key,
                         LengthForm form = LengthForm::shortest) {
    const std::size_t at = out.size();
    out.resize(at + client_header_size(size, form) + size);
    auto* p = reinterpret_cast<unsigned char*>(out.data()) + at;
    const std::size_t header_size = write_client_header(p, first_byte, size, key, form);
    if (size != 0) std::memcpy(p + header_size, body, size);
    apply_mask(p + header_size, size, key);
}

std::string masked_frame(std::uint8_t first_byte, std::string_view body, MaskKey key,
                         LengthForm form = LengthForm::shortest);
// The header alone, for a client that announces more than it sends.
std::string masked_header(std::uint8_t first_byte, std::uint64_t length, MaskKey key);
// A frame without a mask, which a server must refuse.
std::string unmasked_frame(std::uint8_t first_byte, std::string_view body);

// A close frame's payload: the status code, big-endian, then the reason.
std::string close_payload(std::uint16_t code, std::string_view reason = {});

// The head of a frame at the start of `bytes`; nullopt until all of it is there.
struct FrameHead {
    std::uint8_t first_byte = 0;
    bool masked = false;
    std::size_t size = 0;  // of the head itself, masking key included
    std::uint64_t payload_length = 0;

    bool fin() const { return (first_byte & FIN) != 0; }
    int opcode() const { return first_byte & 0x0f; }
};
std::optional<FrameHead> read_frame_head(const unsigned char* bytes, std::size_t available);

// One whole unmasked frame taken off the front of `buffered`; nullopt (and
// `buffered` untouched) while it is incomplete. A masked frame's payload
// comes back as sent.
struct Frame {
    int opcode = 0;
    std::string payload;
};
std::optional<Frame> take_frame(std::string& buffered);

}  // namespace testkit
