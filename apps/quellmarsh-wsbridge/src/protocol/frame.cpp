/*
 * Turns a UDP datagram and its port into one WebSocket message and back, the message being the
 * port in two bytes followed by the payload unchanged. decode_frame hands out a view into the
 * message, which must outlive it; encode_frame builds a new buffer; frame_in_place completes a
 * buffer that already holds the payload. Each refuses a payload over MAX_PACKET_BYTES before it
 * reads or writes a byte, and accepts an empty one.
 */
#include "protocol/frame.hpp"

#include <fmt/format.h>

namespace qm {

namespace {

// The one place that knows the prefix is big-endian.
void write_port_prefix(std::span<std::uint8_t, PORT_PREFIX_BYTES> out, std::uint16_t port) {
    // Port 8080 (0x1f90) is written as 0x1f, 0x90.
    out[0] = static_cast<std::uint8_t>(port >> 8);
    out[1] = static_cast<std::uint8_t>(port & 0xff);
}

Error datagram_too_large(std::size_t payload_size) {
    return Error(fmt::format("udp datagram {} bytes exceeds MAX_PACKET_BYTES={}", payload_size, MAX_PACKET_BYTES));
}

}  // namespace

Error frame_payload_too_large(std::uint64_t payload_size) {
    return Error(fmt::format("ws frame payload {} bytes exceeds MAX_PACKET_BYTES={}", payload_size, MAX_PACKET_BYTES));
}

Result<DecodedFrame> decode_frame(std::span<const std::uint8_t> message) {
    if (message.size() < PORT_PREFIX_BYTES)
        return Error(fmt::format("ws frame too short: {} bytes (need at least {} for port prefix)", message.size(),
                                 PORT_PREFIX_BYTES));
    // Cannot wrap, since shorter messages were turned away above; a message of exactly two bytes
    // gives an empty payload.
    const std::size_t payload_size = message.size() - PORT_PREFIX_BYTES;
    if (payload_size > MAX_PACKET_BYTES) return frame_payload_too_large(payload_size);
    const auto port = static_cast<std::uint16_t>((message[0] << 8) | message[1]);
    return DecodedFrame{port, message.subspan(PORT_PREFIX_BYTES)};
}

Result<std::vector<std::uint8_t>> encode_frame(std::uint16_t port, std::span<const std::uint8_t> payload) {
    if (payload.size() > MAX_PACKET_BYTES) return datagram_too_large(payload.size());
    std::vector<std::uint8_t> frame;
    frame.reserve(PORT_PREFIX_BYTES + payload.size());  // the only allocation: the later appends fit
    frame.resize(PORT_PREFIX_BYTES);
    write_port_prefix(std::span<std::uint8_t, PORT_PREFIX_BYTES>(frame.data(), PORT_PREFIX_BYTES), port);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Result<std::span<const std::uint8_t>> frame_in_place(std::uint16_t port, std::span<std::uint8_t> buffer,
                                                     std::size_t payload_size) {
    if (payload_size > MAX_PACKET_BYTES) return datagram_too_large(payload_size);
    // A caller bug rather than a peer's doing, but still no reason to write out of bounds.
    if (buffer.size() < PORT_PREFIX_BYTES || buffer.size() - PORT_PREFIX_BYTES < payload_size)
        return Error(fmt::format("frame buffer of {} bytes cannot hold a {}-byte payload behind the port prefix",
                                 buffer.size(), payload_size));
    // The payload already sits at offset 2, so only the two bytes before it change. A 100-byte
    // payload gives a 102-byte view, valid only while the caller's buffer is.
    write_port_prefix(buffer.first<PORT_PREFIX_BYTES>(), port);
    return std::span<const std::uint8_t>(buffer.first(PORT_PREFIX_BYTES + payload_size));
}

}  // namespace qm
