/*
 * Tests how WebTransport shares an HTTP/3 connection: the header that opens a stream, the prefix
 * of a datagram, and the mapping of application error codes. StreamHeaderReader takes a stream's
 * first bytes in whatever pieces they arrive, classifies the stream, and leaves the bytes after
 * the header in the caller's span. The writers are checked by feeding their output to the matching
 * parser, with some exact bytes pinned so that both sides cannot drift together.
 */
#include "http3/settings.hpp"
#include "http3/webtransport_streams.hpp"

#include "http3_bytes.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace qm::h3 {
namespace {

using test::Bytes;
using test::hex;
using Direction = StreamHeaderReader::Direction;
using Kind = StreamHeader::Kind;

TEST(Http3StreamHeader, TellsWhatAPeersStreamIsHoweverItsBytesAreCut) {
    struct Case {
        const char* name;
        Direction direction;
        Bytes input;
        Kind kind;
        std::uint64_t value;  // the session ID, or the stream type
        Bytes replay;
        std::size_t left;  // bytes the reader leaves in the input
    };
    const auto bidi = Direction::bidirectional;
    const auto uni = Direction::unidirectional;
    // The signal value depends on the direction: 0x41, sent as 4041, marks a bidirectional
    // WebTransport stream and 0x54, sent as 4054, a unidirectional one. When a bidirectional
    // stream turns out to be plain HTTP/3, the varint read so far was a frame type, so it comes
    // back in replay, in the form it was sent: 4021 stays two bytes. The frame parser needs those
    // bytes ahead of what is left in the input.
    const Case cases[] = {
        {"a WebTransport bidirectional stream", bidi, hex("4041 00 7b22"), Kind::webtransport, 0, {}, 2},
        {"a session on a later stream", bidi, hex("4041 4400"), Kind::webtransport, 1024, {}, 0},
        {"an eight-byte session ID", bidi, hex("4041 c000000000000004 ff"), Kind::webtransport, 4, {}, 1},
        {"a request stream", bidi, hex("01 03 0000d1"), Kind::http3, 0, hex("01"), 4},
        {"a request stream with a two-byte frame type", bidi, hex("4021 00"), Kind::http3, 0, hex("4021"), 1},
        {"a WebTransport unidirectional stream", uni, hex("4054 08 0006"), Kind::webtransport, 8, {}, 2},
        {"the control stream", uni, hex("00 0400"), Kind::uni, uni_stream_type::control, {}, 2},
        {"the QPACK encoder stream", uni, hex("02"), Kind::uni, uni_stream_type::qpack_encoder, {}, 0},
        {"a greased stream type", uni, hex("4021 ffff"), Kind::uni, 0x21, {}, 2},
        {"0x54 on a bidirectional stream", bidi, hex("4054 00"), Kind::http3, 0, hex("4054"), 1},
    };
    for (const auto& c : cases) {
        for (const auto& reads : test::splits(c.input)) {
            StreamHeaderReader reader(c.direction);
            StreamHeader header;
            std::size_t left = 0;
            // Goes on calling next after the answer is known: later calls must repeat it and take
            // nothing. With "4041 00 7b22" cut into single bytes, the first three reads leave 0
            // and the last two leave 1 each, which adds up to the expected 2.
            for (auto read : reads) {
                header = reader.next(read);
                left += read.size();
            }
            ASSERT_EQ(header.kind, c.kind) << c.name;
            // For an HTTP/3 request stream this compares session_id, which is expected to stay 0.
            EXPECT_EQ(c.kind == Kind::uni ? header.type : header.session_id, c.value) << c.name;
            EXPECT_EQ(Bytes(header.replay.begin(), header.replay.end()), c.replay) << c.name;
            EXPECT_EQ(left, c.left) << c.name << " in " << reads.size() << " reads";
        }
    }
    // A reader moved once it has answered still hands out its own bytes.
    StreamHeaderReader first(Direction::bidirectional);
    const Bytes request = hex("4021 00");
    std::span<const std::uint8_t> request_input(request);
    ASSERT_EQ(first.next(request_input).kind, Kind::http3);
    StreamHeaderReader moved = std::move(first);
    // Gives the old object a new state, so the moved reader cannot lean on what it held before.
    first = StreamHeaderReader(Direction::bidirectional);
    std::span<const std::uint8_t> nothing;
    // begin() and end() come from two separate calls, so both must return a view of the same
    // storage.
    EXPECT_EQ(Bytes(moved.next(nothing).replay.begin(), moved.next(nothing).replay.end()), hex("4021"));

    StreamHeaderReader waiting(Direction::bidirectional);
    const Bytes signal_only = hex("4041");
    std::span<const std::uint8_t> input(signal_only);
    EXPECT_EQ(waiting.next(input).kind, Kind::need_more) << "the session ID is yet to come";
}

TEST(Http3StreamHeader, OurPreamblesReadBack) {
    // Session IDs are the IDs of client-initiated bidirectional streams, hence multiples of 4. The
    // last is the largest that a 62-bit varint can hold and gives the longest preamble: two signal
    // bytes plus eight for the ID.
    for (const std::uint64_t session : {0ull, 4ull, 1024ull, (1ull << 62) - 4}) {
        std::array<std::uint8_t, MAX_STREAM_PREAMBLE_BYTES> out{};
        const std::size_t bidi = write_bidi_stream_preamble(session, out);
        ASSERT_GT(bidi, 0u);
        std::span<const std::uint8_t> input(out.data(), bidi);
        const StreamHeader bidi_header = StreamHeaderReader(Direction::bidirectional).next(input);
        EXPECT_EQ(bidi_header.kind, Kind::webtransport);
        EXPECT_EQ(bidi_header.session_id, session);
        EXPECT_TRUE(input.empty());

        const std::size_t uni = write_uni_stream_preamble(session, out);
        ASSERT_GT(uni, 0u);
        std::span<const std::uint8_t> uni_input(out.data(), uni);
        const StreamHeader uni_header = StreamHeaderReader(Direction::unidirectional).next(uni_input);
        EXPECT_EQ(uni_header.kind, Kind::webtransport);
        EXPECT_EQ(uni_header.session_id, session);
    }
    std::array<std::uint8_t, MAX_STREAM_PREAMBLE_BYTES> out{};
    // Two bytes of signal and one of session ID; the 4 below likewise fits in one byte.
    ASSERT_EQ(write_bidi_stream_preamble(0, out), 3u);
    EXPECT_EQ(test::to_hex(std::span(out).first(3)), "404100");
    ASSERT_EQ(write_uni_stream_preamble(4, out), 3u);
    EXPECT_EQ(test::to_hex(std::span(out).first(3)), "405404");
}

TEST(Http3Datagram, ParsesTheQuarterStreamIdAndLeavesThePayloadInPlace) {
    const Bytes datagram = hex("01 2328 6869");  // session 4; port 9000, "hi"
    const auto parsed = parse_http_datagram(datagram);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->session_id, 4u);
    // The payload is a view into the datagram, not a copy, so the datagram's bytes have to outlive
    // it.
    EXPECT_EQ(parsed->payload.data(), datagram.data() + 1);
    EXPECT_EQ(parsed->payload.size(), 4u);

    // The bytes are a temporary that is gone after this statement, so the checks below look at the
    // payload's size and not its contents. 4040 is quarter ID 64, which times 4 is session 256.
    const auto empty_payload = parse_http_datagram(hex("4040"));
    ASSERT_TRUE(empty_payload);
    EXPECT_EQ(empty_payload->session_id, 256u);
    EXPECT_TRUE(empty_payload->payload.empty());

    // The others are cut short: nothing at all, 40 announcing two bytes, and c0 announcing eight.
    // The last decodes, but 2^60 times 4 is 2^62, one past the largest stream ID.
    const Bytes bad[] = {{}, hex("40"), hex("c000"), hex("d000000000000000")};  // the last: quarter ID 2^60
    for (const auto& b : bad) {
        const auto refused = parse_http_datagram(b);
        ASSERT_FALSE(refused) << test::to_hex(b);
        EXPECT_EQ(refused.failure().code, ErrorCode::datagram_error);
    }
    EXPECT_TRUE(parse_http_datagram(hex("cfffffffffffffff"))) << "quarter ID 2^60 - 1, the last stream";
}

TEST(Http3Datagram, ThePrefixWeWriteParsesBack) {
    // The quarter IDs cross the varint widths: 252 gives 63 in one byte, 256 gives 64 in two, and
    // 65536 gives 16384 in four.
    for (const std::uint64_t session : {0ull, 4ull, 252ull, 256ull, 65536ull}) {
        std::array<std::uint8_t, MAX_VARINT_BYTES> prefix{};
        const std::size_t size = write_http_datagram_prefix(session, prefix);
        ASSERT_GT(size, 0u);
        Bytes datagram(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(size));
        // One payload byte shows that the parser ends the prefix exactly where the writer did.
        datagram.push_back(0x7f);
        const auto parsed = parse_http_datagram(datagram);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->session_id, session);
        EXPECT_EQ(Bytes(parsed->payload.begin(), parsed->payload.end()), hex("7f"));
    }
}

TEST(Http3WebTransportCodes, MapIntoHttp3sSpaceAndBack) {
    EXPECT_EQ(webtransport_code_to_h3(0), 0x52e4a40fa8dbu);
    EXPECT_EQ(webtransport_code_to_h3(0xffffffff), 0x52e5ac983162u) << "the range's last code";
    // These are the two codes just outside the range, one on each side; they have no WebTransport
    // code to map to.
    EXPECT_EQ(h3_code_to_webtransport(0x52e4a40fa8da), std::nullopt);
    EXPECT_EQ(h3_code_to_webtransport(0x52e5ac983163), std::nullopt);

    // Over the first few thousand codes: every code maps to one that is not
    // reserved (0x1f * N + 0x21), in order, and each one back; the codes
    // skipped on the way are exactly the reserved ones.
    std::uint64_t expected_next = webtransport_code_to_h3(0);
    for (std::uint32_t code = 0; code < 5000; ++code) {
        const std::uint64_t h3 = webtransport_code_to_h3(code);
        EXPECT_NE((h3 - 0x21) % 0x1f, 0u) << code;
        // Walks the gap between one mapped code and the next. Codes 0 to 29 are consecutive from
        // 0x52e4a40fa8db to 0x52e4a40fa8f8; code 30 lands on 0x52e4a40fa8fa because 0x52e4a40fa8f9
        // is reserved. The gap is empty for code 0, where both sides start equal.
        for (; expected_next < h3; ++expected_next) {
            EXPECT_EQ((expected_next - 0x21) % 0x1f, 0u) << "skipped a code that is not reserved";
            EXPECT_EQ(h3_code_to_webtransport(expected_next), std::nullopt);
        }
        EXPECT_EQ(h3_code_to_webtransport(h3), code);
        expected_next = h3 + 1;
    }
    // Samples the upper half of the 32-bit range, which the loop above does not reach, including
    // its last two codes.
    for (const std::uint32_t code : {0xfffffffeu, 0xffffffffu, 0x80000000u})
        EXPECT_EQ(h3_code_to_webtransport(webtransport_code_to_h3(code)), code);
}

}  // namespace
}  // namespace qm::h3
