/*
 * Writes HTTP/3 frame headers and whole frames, and recognises the frame types that HTTP/3
 * reserves from HTTP/2.
 */
#include "http3/h3_frame.hpp"

#include "http3/varint.hpp"

namespace qm::h3 {

bool is_http2_frame_type(std::uint64_t type) { return type == 0x02 || type == 0x06 || type == 0x08 || type == 0x09; }

std::size_t write_frame_header(std::uint64_t type, std::uint64_t length, std::span<std::uint8_t> out) {
    const std::size_t type_size = write_varint(type, out);
    if (type_size == 0) return 0;
    const std::size_t length_size = write_varint(length, out.subspan(type_size));
    // When only the length fails to fit, the type is already in `out`, so on 0 its contents must
    // not be used.
    return length_size == 0 ? 0 : type_size + length_size;
}

void append_frame(std::vector<std::uint8_t>& out, std::uint64_t type, std::span<const std::uint8_t> payload) {
    append_varint(out, type);
    append_varint(out, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace qm::h3
