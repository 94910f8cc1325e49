/*
 * Checks how the capsules that close or drain a WebTransport session are read from and written to
 * its CONNECT stream. capsule() and close_value() lay out input without the encoders under test,
 * and run() turns the events of a CapsuleReader into strings that a case compares as a whole. The
 * table is read under many cuts of the same bytes, because a stream may deliver a capsule in
 * pieces. The later tests cover where a stream may end and take an encoded close back through
 * FrameReader and then CapsuleReader.
 */
#include "http3/capsule.hpp"
#include "http3/h3_frame.hpp"
#include "http3/h3_frame_reader.hpp"

#include "http3_bytes.hpp"

#include <gtest/gtest.h>

namespace qm::h3 {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using Trace = std::vector<std::string>;

// Type and length are written as varints, so their width follows the number: a value of 14 bytes
// gets the single length byte 0e.
Bytes capsule(std::uint64_t type, const Bytes& value) {
    Bytes out;
    append_varint(out, type);
    append_varint(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// The code goes most significant byte first: for 1001 the shifts by 24, 16, 8 and 0 give 00 00 03
// e9. The reason has no length of its own; it runs to the end of the capsule.
Bytes close_value(std::uint32_t code, std::string_view reason) {
    Bytes value(4 + reason.size());
    for (int i = 0; i < 4; ++i) value[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(code >> (24 - 8 * i));
    std::copy(reason.begin(), reason.end(), value.begin() + 4);
    return value;
}

// One read may hold several capsules, so next() is called until it has used the read up. It
// shortens `read` itself, and need_more must leave nothing behind, or this loop would not end. A
// fail returns at once, since a failed reader need not take the rest.
Trace run(CapsuleReader& reader, const std::vector<std::span<const std::uint8_t>>& reads) {
    Trace trace;
    for (auto read : reads) {
        while (!read.empty()) {
            const CapsuleEvent event = reader.next(read);
            switch (event.kind) {
                case CapsuleEvent::Kind::need_more: break;
                case CapsuleEvent::Kind::close:
                    trace.push_back("close " + std::to_string(event.code) + " " + std::string(event.reason));
                    break;
                case CapsuleEvent::Kind::drain: trace.push_back("drain"); break;
                case CapsuleEvent::Kind::fail:
                    trace.push_back("fail " + std::string(error_name(event.fault.code)));
                    return trace;
            }
        }
    }
    return trace;
}

// The reason's bound is tried on both sides, 1024 bytes read and 1025 refused. A close must also
// be the last capsule: even an empty unknown one behind it fails the stream, after the close
// itself was reported.
TEST(Http3Capsule, ReadsEachCaseAlikeHoweverTheBytesAreCut) {
    struct Case {
        const char* name;
        Bytes input;
        Trace expected;
    };
    const Case cases[] = {
        {"a close", capsule(capsule_type::close_webtransport_session, close_value(1001, "going away")),
         {"close 1001 going away"}},
        {"a close without a reason", capsule(capsule_type::close_webtransport_session, close_value(0, "")), {"close 0 "}},
        {"a close with the longest reason",
         capsule(capsule_type::close_webtransport_session, close_value(7, std::string(1024, 'r'))),
         {"close 7 " + std::string(1024, 'r')}},
        {"unknown capsules skipped, a drain, then a close",
         cat({capsule(0x29, hex("0102")), capsule(capsule_type::datagram, hex("ff")),
              capsule(capsule_type::drain_webtransport_session, {}),
              capsule(capsule_type::close_webtransport_session, close_value(0xffffffff, "\xc3\xa9"))}),
         {"drain", "close 4294967295 \xc3\xa9"}},
        {"a drain with a value", capsule(capsule_type::drain_webtransport_session, hex("00")), {"drain"}},
        {"a close without its code", capsule(capsule_type::close_webtransport_session, hex("000000")),
         {"fail H3_DATAGRAM_ERROR"}},
        {"a reason of 1025 bytes",
         capsule(capsule_type::close_webtransport_session, close_value(7, std::string(1025, 'r'))),
         {"fail H3_DATAGRAM_ERROR"}},
        {"a reason that is not UTF-8", capsule(capsule_type::close_webtransport_session, close_value(7, "\xc3(")),
         {"fail H3_DATAGRAM_ERROR"}},
        {"bytes after the close",
         cat({capsule(capsule_type::close_webtransport_session, close_value(0, "")), capsule(0x29, {})}),
         {"close 0 ", "fail H3_MESSAGE_ERROR"}},
    };
    for (const auto& c : cases) {
        for (const auto& reads : test::splits(c.input)) {
            CapsuleReader reader;
            EXPECT_EQ(run(reader, reads), c.expected) << c.name << " in " << reads.size() << " reads";
        }
    }
}

// A single call passes over the million bytes and reports need_more, not an event of its own. The
// end is allowed afterwards because the capsule was complete, though nothing came of it.
TEST(Http3Capsule, SkipsALargeUnknownCapsuleUnread) {
    const Bytes large = capsule(0x2a, Bytes(1'000'000, 0xab));
    CapsuleReader reader;
    std::span<const std::uint8_t> input(large);
    EXPECT_EQ(reader.next(input).kind, CapsuleEvent::Kind::need_more);
    EXPECT_TRUE(input.empty());
    EXPECT_EQ(reader.at_end(), std::nullopt);
}

TEST(Http3Capsule, KnowsWhereTheStreamMayEnd) {
    const Bytes close = capsule(capsule_type::close_webtransport_session, close_value(1, "x"));
    CapsuleReader cut;
    // All but the last byte, the reason's only one, so the reader is left inside a capsule, where
    // the stream may not end.
    std::span<const std::uint8_t> part(close.data(), close.size() - 1);
    EXPECT_EQ(cut.next(part).kind, CapsuleEvent::Kind::need_more);
    ASSERT_TRUE(cut.at_end());
    EXPECT_EQ(cut.at_end()->code, ErrorCode::message_error);

    CapsuleReader whole;
    std::span<const std::uint8_t> all(close);
    EXPECT_EQ(whole.next(all).kind, CapsuleEvent::Kind::close);
    EXPECT_EQ(whole.at_end(), std::nullopt);
    EXPECT_EQ(CapsuleReader().at_end(), std::nullopt) << "a CONNECT stream may end with no capsule at all";
}

TEST(Http3Capsule, TheEncodedCloseReadsBackThroughItsDataFrame) {
    const auto encoded = encode_close_capsule(1001, "going away");
    ASSERT_TRUE(encoded) << encoded.error().one_line();
    // DATA (0), 17 bytes: CLOSE_WEBTRANSPORT_SESSION (0x2843), 14, code 1001, "going away".
    EXPECT_EQ(test::to_hex(*encoded), "0011" "6843" "0e" "000003e9" + test::to_hex(test::bytes("going away")));

    // As the peer reads it off the CONNECT stream, after the response's HEADERS.
    Bytes headers;
    // HEADERS has to come first, as a FrameReader in the request role refuses DATA before it.
    append_frame(headers, frame_type::headers, hex("0000d9"));
    const Bytes stream = cat({headers, *encoded});
    for (const auto& reads : test::splits(stream)) {
        FrameReader frames(StreamRole::request);
        CapsuleReader capsules;
        Trace trace;
        for (auto read : reads) {
            while (!read.empty()) {
                const FrameEvent event = frames.next(read);
                ASSERT_NE(event.kind, FrameEvent::Kind::fail);
                if (event.kind != FrameEvent::Kind::data) continue;
                std::span<const std::uint8_t> data = event.payload;
                // A DATA payload may hold only part of a capsule, so `capsules` lives across
                // frames' pieces and reads, and gathers what is missing.
                while (!data.empty()) {
                    const CapsuleEvent capsule = capsules.next(data);
                    if (capsule.kind == CapsuleEvent::Kind::close)
                        trace.push_back(std::to_string(capsule.code) + " " + std::string(capsule.reason));
                }
            }
        }
        EXPECT_EQ(trace, Trace{"1001 going away"});
        EXPECT_EQ(frames.at_end(), std::nullopt);
        EXPECT_EQ(capsules.at_end(), std::nullopt);
    }
}

TEST(Http3Capsule, EncodesOnlyWhatThePeerMayRead) {
    EXPECT_TRUE(encode_close_capsule(0, std::string(1024, 'r')));
    const auto too_long = encode_close_capsule(0, std::string(1025, 'r'));
    ASSERT_FALSE(too_long);
    EXPECT_NE(too_long.error().one_line().find("1025"), std::string::npos);
    EXPECT_FALSE(encode_close_capsule(0, "\xff"));
    // DATA of 5 bytes: the type 0x78ae is above 16383 and so takes the four-byte form 800078ae,
    // then comes the length 0.
    EXPECT_EQ(test::to_hex(encode_drain_capsule()), "0005" "800078ae" "00");
}

}  // namespace
}  // namespace qm::h3
