/*
 * Checks SETTINGS and GOAWAY at the byte level: hex payloads go through parse_settings, and the
 * encoders' output is compared with fixed bytes or read back. The round trips follow the order a
 * peer would: stream type, then frames from a FrameReader in the control role, then parse_settings
 * on the SETTINGS payload. FrameReader advances the span it is given, while the stream type has to
 * be stepped over by hand.
 */
#include "http3/h3_frame_reader.hpp"
#include "http3/settings.hpp"
#include "http3/varint.hpp"

#include "http3_bytes.hpp"

#include <gtest/gtest.h>

namespace qm::h3 {
namespace {

using test::Bytes;
using test::hex;

TEST(Http3Settings, ReadsWhatBrowsersSend) {
    // Identifiers and values as varints: QPACK capacity 0, blocked streams 0,
    // extended CONNECT, H3 datagram, the WebTransport ones, and a reserved
    // 0x1f * N + 0x21 identifier (greased), which is ignored.
    const Bytes payload = hex("0100 0700 0801 3301 ab603742 01 c0000000c671706a 04 94e9cd29 05 4a5a 02");
    // Widths vary within this one payload: ab603742 is the four-byte form of 0x2b603742, while
    // 0xc671706a is above the four-byte limit of 2^30 - 1 and so takes eight bytes.
    const auto settings = parse_settings(payload);
    ASSERT_TRUE(settings) << settings.failure().reason;
    EXPECT_EQ(settings->qpack_max_table_capacity, 0u);
    EXPECT_TRUE(settings->enable_connect_protocol);
    EXPECT_TRUE(settings->h3_datagram);
    EXPECT_TRUE(settings->webtransport_draft02);
    EXPECT_EQ(settings->webtransport_max_sessions, 4u);
    EXPECT_EQ(settings->wt_max_sessions, 5u);
}

TEST(Http3Settings, AbsentSettingsTakeTheirDefaults) {
    // An empty payload is a valid one with no settings in it, not a truncated one, so parsing must
    // succeed.
    const auto settings = parse_settings({});
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->qpack_max_table_capacity, 0u);
    EXPECT_EQ(settings->qpack_blocked_streams, 0u);
    EXPECT_FALSE(settings->enable_connect_protocol);
    EXPECT_FALSE(settings->h3_datagram);
    EXPECT_FALSE(settings->webtransport_draft02);
    EXPECT_FALSE(settings->webtransport_max_sessions);
    EXPECT_FALSE(settings->wt_max_sessions);
}

TEST(Http3Settings, RefusesBadSettings) {
    struct Case {
        const char* name;
        const char* payload;
        ErrorCode code;
    };
    // Two kinds of failure are told apart: a payload that decodes but breaks a rule is
    // settings_error, one that ends midway is frame_error. In "33 80" the byte 80 announces a
    // four-byte value and three bytes are lacking. Repeats count even when they are not adjacent,
    // when the values agree, or when the identifier is unknown.
    const Case cases[] = {
        {"an identifier twice", "3301 0100 3301", ErrorCode::settings_error},
        {"an unknown identifier twice", "2101 2102", ErrorCode::settings_error},
        {"HTTP/2's ENABLE_PUSH", "0200", ErrorCode::settings_error},
        {"HTTP/2's MAX_CONCURRENT_STREAMS", "03 4064", ErrorCode::settings_error},
        {"HTTP/2's INITIAL_WINDOW_SIZE", "0400", ErrorCode::settings_error},
        {"HTTP/2's MAX_FRAME_SIZE", "05 4040", ErrorCode::settings_error},
        {"extended CONNECT of 2", "0802", ErrorCode::settings_error},
        {"H3 datagram of 2", "3302", ErrorCode::settings_error},
        {"WebTransport enable of 2", "ab603742 02", ErrorCode::settings_error},
        {"cut inside an identifier", "0100 40", ErrorCode::frame_error},
        {"an identifier without its value", "0100 33", ErrorCode::frame_error},
        {"cut inside a value", "33 80", ErrorCode::frame_error},
    };
    for (const auto& c : cases) {
        const auto settings = parse_settings(hex(c.payload));
        ASSERT_FALSE(settings) << c.name;
        EXPECT_EQ(settings.failure().code, c.code) << c.name;
    }
}

TEST(Http3Settings, TheServerControlStreamOpensWithWhatBrowsersLookFor) {
    // Stream type 0, SETTINGS (4) of 27 bytes: 0x01=0, 0x07=0, 0x08=1, 0x33=1,
    // 0x2b603742=1, 0xc671706a=1, 0x14e9cd29=1.
    const Bytes expected = hex("00 04 1b 0100 0700 0801 3301 ab603742 01 c0000000c671706a 01 94e9cd29 01");
    // The length 0x1b is four short pairs of 2 bytes plus 5 + 9 + 5 for the three long identifiers
    // with their values.
    EXPECT_EQ(test::to_hex(encode_server_control_stream()), test::to_hex(expected));
}

// What the peer's reader makes of one of our control streams.
Settings read_back(const Bytes& stream) {
    std::span<const std::uint8_t> input(stream);
    const auto type = read_varint(input);
    EXPECT_TRUE(type && type->value == uni_stream_type::control);
    // read_varint leaves the span alone, so the type is dropped here; FrameReader expects to start
    // at a frame.
    input = input.subspan(type->size);
    FrameReader reader(StreamRole::control);
    const FrameEvent event = reader.next(input);
    EXPECT_EQ(event.kind, FrameEvent::Kind::settings);
    EXPECT_TRUE(input.empty());
    auto settings = parse_settings(event.payload);
    EXPECT_TRUE(settings);
    // gtest's ASSERT macros return void and cannot be used in a function with a result, so a
    // failed parse is recorded above and default settings are handed back.
    return settings ? *settings : Settings{};
}

TEST(Http3Settings, BothControlStreamsReadBack) {
    // The argument is the session limit, and it has to show up in both WebTransport session
    // settings.
    const Settings server = read_back(encode_server_control_stream(16));
    EXPECT_TRUE(server.enable_connect_protocol);
    EXPECT_TRUE(server.h3_datagram);
    EXPECT_TRUE(server.webtransport_draft02);
    EXPECT_EQ(server.webtransport_max_sessions, 16u);
    EXPECT_EQ(server.wt_max_sessions, 16u);

    const Settings client = read_back(encode_client_control_stream());
    EXPECT_FALSE(client.enable_connect_protocol) << "a server's setting";
    EXPECT_TRUE(client.h3_datagram);
    EXPECT_TRUE(client.webtransport_draft02);
    EXPECT_EQ(client.webtransport_max_sessions, 1u);
    EXPECT_EQ(client.wt_max_sessions, 1u);
}

TEST(Http3Settings, GoawayCarriesItsStreamId) {
    EXPECT_EQ(test::to_hex(encode_goaway(0)), "070100");
    // 400 is 0x190, too big for one byte, so it goes out as 4190 and the frame length becomes 2.
    EXPECT_EQ(test::to_hex(encode_goaway(400)), "07024190");
    const Bytes stream = [] {
        Bytes s = encode_server_control_stream();
        const Bytes goaway = encode_goaway(1u << 20);
        s.insert(s.end(), goaway.begin(), goaway.end());
        return s;
    }();
    // Skips the one-byte stream type 00, which is not part of any frame.
    std::span<const std::uint8_t> input = std::span(stream).subspan(1);
    FrameReader reader(StreamRole::control);
    // The same reader and span go on to the GOAWAY, so SETTINGS has to be taken off first.
    ASSERT_EQ(reader.next(input).kind, FrameEvent::Kind::settings);
    const FrameEvent goaway = reader.next(input);
    ASSERT_EQ(goaway.kind, FrameEvent::Kind::goaway);
    EXPECT_EQ(goaway.id, 1u << 20);
}

}  // namespace
}  // namespace qm::h3
