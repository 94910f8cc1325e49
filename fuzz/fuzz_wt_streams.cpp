// What ties streams and datagrams to a session, and the large-frame
// records: stream preambles and records read alike whole or cut, records
// always within a frame's bounds, HTTP datagrams' session IDs surviving our
// own prefix, and WebTransport error codes surviving their round trip.
#include "http3/frame_records.hpp"
#include "http3/webtransport_streams.hpp"

#include "h3_fuzz.hpp"

#include <string>

namespace {

using namespace qm::h3;

// Joins the records into a trace that ends in how the reading stopped. `read` is a copy because
// the reader shortens it as it takes bytes. After a failure the rest of the input is ignored.
std::string read_records(std::initializer_list<std::span<const std::uint8_t>> reads) {
    RecordReader reader;
    std::string trace;
    for (auto read : reads) {
        while (!read.empty()) {
            const RecordEvent event = reader.next(read);
            if (event.kind == RecordEvent::Kind::record) {
                if (event.frame.size() < qm::PORT_PREFIX_BYTES || event.frame.size() > qm::MAX_FRAME_BYTES)
                    fuzz::fail("a record outside a frame's bounds");
                trace.append(event.frame.begin(), event.frame.end()).append("|");
            } else if (event.kind == RecordEvent::Kind::fail) {
                return trace + "fail";
            }
        }
    }
    // Tells an end between records from an end inside one, so a cut that loses track of a
    // half-read record shows even when the completed records agree.
    return trace + (reader.at_rest() ? "rest" : "partial");
}

// Calls the reader once per read, even after the header is complete, and keeps the last answer. A
// finished reader must therefore repeat its header and take nothing more. With a 3-byte header in
// 10 bytes, the whole read leaves 7; a cut at 5 leaves 2 and then 5, again 7.
std::string read_header(StreamHeaderReader::Direction direction, std::initializer_list<std::span<const std::uint8_t>> reads) {
    StreamHeaderReader reader(direction);
    StreamHeader header;
    std::size_t left = 0;
    for (auto read : reads) {
        header = reader.next(read);
        left += read.size();
    }
    return std::to_string(static_cast<int>(header.kind)) + "/" + std::to_string(header.session_id) + "/" +
           std::to_string(header.type) + "/" + std::string(header.replay.begin(), header.replay.end()) + "/" +
           std::to_string(left);
}

void check_datagram(std::span<const std::uint8_t> bytes) {
    const auto datagram = parse_http_datagram(bytes);
    if (!datagram) return;
    // In QUIC the two low bits of a stream ID give its initiator and direction, and both are zero
    // for a bidirectional stream opened by a client: 0, 4, 8 and so on.
    if (datagram->session_id % 4 != 0) fuzz::fail("a session ID that no client stream has");
    std::array<std::uint8_t, MAX_VARINT_BYTES> prefix{};
    const std::size_t n = write_http_datagram_prefix(datagram->session_id, prefix);
    // Only the prefix is parsed, so the payload must come back empty; a length of 0 means that no
    // prefix was written.
    const auto again = parse_http_datagram(std::span<const std::uint8_t>(prefix.data(), n));
    if (n == 0 || !again || again->session_id != datagram->session_id || !again->payload.empty())
        fuzz::fail("our datagram prefix does not parse back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [bytes, choice] = fuzz::take_choice(data, size);
    // The whole choice byte goes to the cut, because every check below runs on each input and
    // there is nothing else to pick.
    const auto [first, second] = fuzz::cut(bytes, choice);

    if (read_records({first, second}) != read_records({bytes})) fuzz::fail("a cut changed the records");
    for (const auto direction : {StreamHeaderReader::Direction::bidirectional, StreamHeaderReader::Direction::unidirectional})
        if (read_header(direction, {first, second}) != read_header(direction, {bytes}))
            fuzz::fail("a cut changed the stream header");
    check_datagram(bytes);

    if (bytes.size() >= 4) {
        // Reads a big-endian number: 00 00 01 02 gives 258. The first byte is widened before its
        // shift, since as an int a value of 0x80 or more would reach the sign bit.
        const std::uint32_t code = static_cast<std::uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
        if (h3_code_to_webtransport(webtransport_code_to_h3(code)) != code) fuzz::fail("an error code lost its way");
    }
    return 0;
}
