// Decodes arbitrary bytes as a frame and checks the codec against itself:
// the length rules, the borrowed payload, and encode / in-place framing
// giving back the exact message.
#include "protocol/frame.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> message(data, size);
    const bool valid_length = size >= qm::PORT_PREFIX_BYTES && size <= qm::MAX_FRAME_BYTES;

    const auto decoded = qm::decode_frame(message);
    if (decoded.ok() != valid_length) fail("decode accepts the wrong lengths");

    // The whole input as a datagram: encoding accepts it exactly up to the limit.
    const std::uint16_t port = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
    const auto encoded_whole = qm::encode_frame(port, message);
    if (encoded_whole.ok() != (size <= qm::MAX_PACKET_BYTES)) fail("encode accepts the wrong sizes");
    if (encoded_whole.ok() && encoded_whole->size() != size + 2) fail("encoded frame has the wrong size");

    if (!decoded.ok()) return 0;
    if (decoded->port != port) fail("port is not big-endian");
    if (decoded->payload.data() != data + 2 || decoded->payload.size() != size - 2) fail("payload is not borrowed");

    const auto encoded = qm::encode_frame(decoded->port, decoded->payload);
    if (!encoded.ok() || !std::equal(encoded->begin(), encoded->end(), data, data + size)) fail("encode(decode(m)) != m");

    std::vector<std::uint8_t> buffer(qm::MAX_FRAME_BYTES + 1, 0);
    std::copy(decoded->payload.begin(), decoded->payload.end(), buffer.begin() + 2);
    const auto framed = qm::frame_in_place(decoded->port, buffer, decoded->payload.size());
    if (!framed.ok() || framed->data() != buffer.data() || !std::equal(framed->begin(), framed->end(), data, data + size))
        fail("frame_in_place differs from the message");
    return 0;
}
