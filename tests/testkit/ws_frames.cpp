/*
 * Builds client frames and takes received ones apart, keeping no state between calls. The frame
 * builders go through append_masked_frame, which sizes the buffer, has the header written here,
 * then copies the body and masks it in place. On the way back, take_frame relies on
 * read_frame_head to tell whether enough bytes are there, and the caller keeps the buffer between
 * reads.
 */
#include "testkit/ws_frames.hpp"

namespace testkit {

// `out` needs room for client_header_size(length, form) bytes, and the branches here must agree
// with that function, because append_masked_frame sizes its buffer by it. In the shortest form,
// length 300 (0x012c) gives the first byte, 0xfe, 0x01, 0x2c and the key, eight bytes in all.
std::size_t write_client_header(unsigned char* out, std::uint8_t first_byte, std::uint64_t length, MaskKey key,
                                LengthForm form) {
    std::size_t at = 0;
    out[at++] = first_byte;
    if (form == LengthForm::shortest && length < 126) {
        out[at++] = static_cast<unsigned char>(0x80 | length);
    } else if (form == LengthForm::shortest && length <= 0xffff) {
        out[at++] = 0x80 | 126;
        out[at++] = static_cast<unsigned char>(length >> 8);
        out[at++] = static_cast<unsigned char>(length);
    } else {
        out[at++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<unsigned char>(length >> shift);
    }
    std::memcpy(out + at, &key, sizeof key);
    return at + sizeof key;
}

void apply_mask(unsigned char* bytes, std::size_t size, MaskKey key) {
    // Eight bytes at a time: the key repeats every four, so the doubled key lines up.
    const std::uint64_t key8 = (std::uint64_t{key} << 32) | key;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        word ^= key8;
        std::memcpy(bytes + i, &word, 8);
    }
    const auto* k = reinterpret_cast<const unsigned char*>(&key);
    // `i` is a multiple of eight here, so i % 4 starts again at the key's first byte. Of 13 bytes,
    // the loop above masks 0 to 7 and this one 8 to 12.
    for (; i < size; ++i) bytes[i] ^= k[i % 4];
}

std::string masked_frame(std::uint8_t first_byte, std::string_view body, MaskKey key, LengthForm form) {
    std::string frame;
    append_masked_frame(frame, first_byte, body.data(), body.size(), key, form);
    return frame;
}

std::string masked_header(std::uint8_t first_byte, std::uint64_t length, MaskKey key) {
    unsigned char header[MAX_CLIENT_HEADER];
    const auto size = write_client_header(header, first_byte, length, key);
    return {reinterpret_cast<const char*>(header), size};
}

std::string unmasked_frame(std::uint8_t first_byte, std::string_view body) {
    auto frame = masked_frame(first_byte, body, 0);
    // A zero key leaves the payload as it is; drop it and the mask bit.
    const std::size_t key_at = frame.size() - body.size() - sizeof(MaskKey);
    // The key's place is counted from the end, so it holds for every length form. A five-byte body
    // makes an 11-byte frame with the key at 2.
    frame.erase(key_at, sizeof(MaskKey));
    frame[1] = static_cast<char>(frame[1] & 0x7f);
    return frame;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    payload += reason;
    return payload;
}

std::optional<FrameHead> read_frame_head(const unsigned char* bytes, std::size_t available) {
    if (available < 2) return std::nullopt;
    FrameHead head;
    head.first_byte = bytes[0];
    head.masked = (bytes[1] & 0x80) != 0;
    head.payload_length = bytes[1] & 0x7f;
    std::size_t length_bytes = 0;
    if (head.payload_length == 126) length_bytes = 2;
    if (head.payload_length == 127) length_bytes = 8;
    head.size = 2 + length_bytes + (head.masked ? sizeof(MaskKey) : 0);
    // Checked before the extended length is read, since those bytes lie within head.size.
    if (available < head.size) return std::nullopt;
    if (length_bytes != 0) {
        head.payload_length = 0;
        for (std::size_t i = 0; i < length_bytes; ++i) head.payload_length = (head.payload_length << 8) | bytes[2 + i];
    }
    return head;
}

std::optional<Frame> take_frame(std::string& buffered) {
    const auto head = read_frame_head(reinterpret_cast<const unsigned char*>(buffered.data()), buffered.size());
    // The subtraction cannot wrap, as a head is returned only when it fits in the buffer. Adding
    // the announced length to the head's size instead could overflow for a huge length.
    if (!head || buffered.size() - head->size < head->payload_length) return std::nullopt;
    Frame frame{head->opcode(), buffered.substr(head->size, static_cast<std::size_t>(head->payload_length))};
    buffered.erase(0, head->size + static_cast<std::size_t>(head->payload_length));
    return frame;
}

}  // namespace testkit
