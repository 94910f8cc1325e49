/*
 * Checks how FrameReader cuts a control or request stream into HTTP/3 frames, which of them it
 * refuses, and when the stream may end. Each case of cases() is a stream in bytes with the trace
 * expected of it; run() feeds the bytes to a reader in the given reads and writes down the events.
 * The trace must come out the same for each cut, so DATA, which is handed out in pieces, is joined
 * before it is compared. The remaining tests look at single calls of next(), where the position in
 * the read and the reader's state between calls matter.
 */
#include "http3/h3_frame.hpp"
#include "http3/h3_frame_reader.hpp"

#include "http3_bytes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::h3 {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using Trace = std::vector<std::string>;

// Takes types the reader refuses or skips as well, so that a case can build a stream no proper
// peer would send.
Bytes frame(std::uint64_t type, const Bytes& payload) {
    Bytes out;
    append_frame(out, type, payload);
    return out;
}

// The payload is two pairs of identifier and value, 1 = 0 and 8 = 1. The reader hands it out
// undecoded, so traces show the same four bytes.
const Bytes SETTINGS = frame(frame_type::settings, hex("0100 0801"));
const Bytes HEADERS = frame(frame_type::headers, hex("0000 d1"));

// What the reader made of the reads, DATA pieces joined up to each frame's
// end; "fail" and the code's name end it.
Trace run(FrameReader& reader, const std::vector<std::span<const std::uint8_t>>& reads) {
    // `data` outlives a single read, because a DATA frame may be spread over many of them.
    Trace trace;
    std::string data;
    for (auto read : reads) {
        while (!read.empty()) {
            const FrameEvent event = reader.next(read);
            switch (event.kind) {
                case FrameEvent::Kind::need_more: break;
                case FrameEvent::Kind::headers: trace.push_back("headers " + test::to_hex(event.payload)); break;
                case FrameEvent::Kind::settings: trace.push_back("settings " + test::to_hex(event.payload)); break;
                case FrameEvent::Kind::goaway: trace.push_back("goaway " + std::to_string(event.id)); break;
                case FrameEvent::Kind::data:
                    data += test::to_hex(event.payload);
                    // The entry is written only at the frame's end, so the number of pieces does
                    // not show. An event for an empty DATA frame would add a bare "data " here;
                    // the case with such a frame expects none, so the reader must pass over it
                    // silently.
                    if (event.frame_end) {
                        trace.push_back("data " + data);
                        data.clear();
                    }
                    break;
                case FrameEvent::Kind::fail:
                    trace.push_back("fail " + std::string(error_name(event.fault.code)));
                    return trace;
            }
        }
    }
    // Payload of a frame that never ended gets wording of its own and cannot pass for a complete
    // frame.
    if (!data.empty()) trace.push_back("data so far " + data);
    return trace;
}

// The role belongs to the case because the same frame may be right on one stream and wrong on the
// other, as SETTINGS and DATA are.
struct Case {
    const char* name;
    StreamRole role;
    Bytes input;
    Trace expected;
};

// On the control stream SETTINGS must be first and come once, so most of those cases open with it
// to reach the rule they are about; request cases open with HEADERS likewise. Unknown types are
// skipped only after that first frame. The eight-byte GOAWAY ID c000000000000010 is 16 once its
// two length bits are taken off, and 0x1f * 7 + 0x21 is 250, one of the types HTTP/3 reserves to
// be ignored.
std::vector<Case> cases() {
    const auto control = StreamRole::control;
    const auto request = StreamRole::request;
    return {
        {"settings then goaway", control, cat({SETTINGS, frame(frame_type::goaway, hex("04"))}),
         {"settings 01000801", "goaway 4"}},
        {"empty settings", control, frame(frame_type::settings, {}), {"settings "}},
        {"eight-byte goaway ID", control, cat({SETTINGS, frame(frame_type::goaway, hex("c000000000000010"))}),
         {"settings 01000801", "goaway 16"}},
        {"unknown and reserved types skipped", control,
         cat({SETTINGS, frame(0x21, hex("aabb")), frame(0x1f * 7 + 0x21, {}), frame(frame_type::max_push_id, hex("08")),
              frame(frame_type::cancel_push, hex("00")), frame(frame_type::goaway, hex("00"))}),
         {"settings 01000801", "goaway 0"}},
        {"a frame other than SETTINGS first", control, frame(frame_type::goaway, hex("00")), {"fail H3_MISSING_SETTINGS"}},
        {"an unknown frame first", control, cat({frame(0x21, {}), SETTINGS}), {"fail H3_MISSING_SETTINGS"}},
        {"second SETTINGS", control, cat({SETTINGS, SETTINGS}), {"settings 01000801", "fail H3_FRAME_UNEXPECTED"}},
        {"DATA on the control stream", control, cat({SETTINGS, frame(frame_type::data, hex("00"))}),
         {"settings 01000801", "fail H3_FRAME_UNEXPECTED"}},
        {"HEADERS on the control stream", control, cat({SETTINGS, HEADERS}), {"settings 01000801", "fail H3_FRAME_UNEXPECTED"}},
        {"HTTP/2 PRIORITY", control, cat({SETTINGS, frame(0x02, {})}), {"settings 01000801", "fail H3_FRAME_UNEXPECTED"}},
        {"HTTP/2 PING", control, cat({SETTINGS, frame(0x06, hex("0000000000000000"))}),
         {"settings 01000801", "fail H3_FRAME_UNEXPECTED"}},
        {"HTTP/2 WINDOW_UPDATE", control, cat({SETTINGS, frame(0x08, hex("00000001"))}),
         {"settings 01000801", "fail H3_FRAME_UNEXPECTED"}},
        {"HTTP/2 CONTINUATION", request, cat({HEADERS, frame(0x09, {})}), {"headers 0000d1", "fail H3_FRAME_UNEXPECTED"}},
        {"goaway with bytes after its ID", control, cat({SETTINGS, frame(frame_type::goaway, hex("0400"))}),
         {"settings 01000801", "fail H3_FRAME_ERROR"}},
        {"goaway without an ID", control, cat({SETTINGS, frame(frame_type::goaway, {})}),
         {"settings 01000801", "fail H3_FRAME_ERROR"}},
        {"goaway longer than any ID", control, cat({SETTINGS, frame(frame_type::goaway, Bytes(9, 0))}),
         {"settings 01000801", "fail H3_FRAME_ERROR"}},
        {"settings too large", control, frame(frame_type::settings, Bytes(4097, 0)), {"fail H3_EXCESSIVE_LOAD"}},
        {"headers then data in two frames", request,
         cat({HEADERS, frame(frame_type::data, hex("010203")), frame(0x21, hex("ff")), frame(frame_type::data, {}),
              frame(frame_type::data, hex("04"))}),
         {"headers 0000d1", "data 010203", "data 04"}},
        {"trailers pass", request, cat({HEADERS, frame(frame_type::data, hex("01")), HEADERS}),
         {"headers 0000d1", "data 01", "headers 0000d1"}},
        {"DATA before HEADERS", request, frame(frame_type::data, hex("01")), {"fail H3_FRAME_UNEXPECTED"}},
        {"SETTINGS on a request stream", request, SETTINGS, {"fail H3_FRAME_UNEXPECTED"}},
        {"GOAWAY on a request stream", request, cat({HEADERS, frame(frame_type::goaway, hex("00"))}),
         {"headers 0000d1", "fail H3_FRAME_UNEXPECTED"}},
        {"PUSH_PROMISE", request, cat({HEADERS, frame(frame_type::push_promise, hex("00 0000"))}),
         {"headers 0000d1", "fail H3_FRAME_UNEXPECTED"}},
        {"headers too large", request, frame(frame_type::headers, Bytes(8 * 1024 + 1, 0)), {"fail H3_EXCESSIVE_LOAD"}},
        {"headers at their bound", request, frame(frame_type::headers, Bytes(8 * 1024, 0)),
         {"headers " + std::string(2 * 8 * 1024, '0')}},
    };
}

TEST(Http3FrameReader, ReadsEachCaseAlikeHoweverTheBytesAreCut) {
    for (const auto& c : cases()) {
        // Each cut gets a fresh reader, as a reader keeps its place in the stream and stays failed
        // once it has failed.
        for (const auto& reads : test::splits(c.input)) {
            FrameReader reader(c.role);
            EXPECT_EQ(run(reader, reads), c.expected) << c.name << " in " << reads.size() << " reads";
        }
    }
}

// Follows one DATA frame over two reads. The payload pointers are compared with addresses in
// `stream`, which shows that nothing was copied even though the frame was incomplete in the first
// read.
TEST(Http3FrameReader, HandsOutDataInPlaceWithoutGathering) {
    Bytes payload(100'000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes stream = cat({HEADERS, frame(frame_type::data, payload)});
    FrameReader reader(StreamRole::request);
    // The DATA header takes five bytes because 100,000 is above 16383 and its length needs the
    // four-byte form, after one byte of type.
    std::span<const std::uint8_t> first(stream.data(), HEADERS.size() + 5 + 500);  // HEADERS, DATA's five-byte header, 500 bytes
    ASSERT_EQ(reader.next(first).kind, FrameEvent::Kind::headers);
    // next() gives one event a call and moves `first` past what it used, so the same span now
    // starts at the DATA frame.
    FrameEvent piece = reader.next(first);
    ASSERT_EQ(piece.kind, FrameEvent::Kind::data);
    EXPECT_EQ(piece.payload.data(), stream.data() + HEADERS.size() + 5) << "a view into the read, not a copy";
    EXPECT_EQ(piece.payload.size(), 500u);
    EXPECT_FALSE(piece.frame_end);
    EXPECT_FALSE(reader.at_rest());
    // A stream that ended here would cut the frame short: 500 of its 100,000 bytes have come.
    EXPECT_EQ(reader.at_end(), (Fault{ErrorCode::frame_error, "stream ended inside a frame"}));

    // Starts where the first read stopped, after 505 bytes of the DATA frame, and runs to the end
    // of the stream with the other 99,500 bytes of payload.
    std::span<const std::uint8_t> rest(stream.data() + HEADERS.size() + 505, payload.size() - 500);
    piece = reader.next(rest);
    ASSERT_EQ(piece.kind, FrameEvent::Kind::data);
    EXPECT_EQ(piece.payload.data(), stream.data() + HEADERS.size() + 505);
    EXPECT_EQ(piece.payload.size(), payload.size() - 500);
    EXPECT_TRUE(piece.frame_end);
    EXPECT_TRUE(reader.at_rest());
    EXPECT_EQ(reader.at_end(), std::nullopt);
}

// Between frames a request stream may end, but a control stream may not, so at_end() gives a fault
// even after a complete SETTINGS. On the request stream one byte of an unfinished type is enough
// to be inside a frame.
TEST(Http3FrameReader, KnowsWhereAStreamMayEnd) {
    FrameReader control(StreamRole::control);
    std::span<const std::uint8_t> settings(SETTINGS);
    ASSERT_EQ(control.next(settings).kind, FrameEvent::Kind::settings);
    ASSERT_TRUE(control.at_end());
    EXPECT_EQ(control.at_end()->code, ErrorCode::closed_critical_stream) << "a control stream never ends";

    const Bytes type_only = hex("40");  // the first byte of a two-byte frame type
    FrameReader request(StreamRole::request);
    std::span<const std::uint8_t> cut(type_only);
    EXPECT_EQ(request.next(cut).kind, FrameEvent::Kind::need_more);
    ASSERT_TRUE(request.at_end());
    EXPECT_EQ(request.at_end()->code, ErrorCode::frame_error);
}

// The HEADERS behind the refused DATA would be good on its own. The second call must repeat the
// fault and leave the read as it was, so a caller that loops until its read is empty has to stop
// at fail, as run() does.
TEST(Http3FrameReader, StaysFailedAndTakesNothingMore) {
    FrameReader reader(StreamRole::request);
    const Bytes input = cat({frame(frame_type::data, hex("01")), HEADERS});
    std::span<const std::uint8_t> read(input);
    EXPECT_EQ(reader.next(read).kind, FrameEvent::Kind::fail);
    const std::size_t left = read.size();
    const FrameEvent again = reader.next(read);
    EXPECT_EQ(again.kind, FrameEvent::Kind::fail);
    EXPECT_EQ(again.fault.code, ErrorCode::frame_unexpected);
    EXPECT_EQ(read.size(), left);
}

// The bound is the largest size still allowed: a payload of 300 bytes fails under 299 and passes
// under 300. The fault is due to the limits given, as the default bound lets 8192 bytes through.
TEST(Http3FrameReader, HonoursItsLimits) {
    const Bytes big = frame(frame_type::headers, Bytes(300, 0));
    FrameReader tight(StreamRole::request, FrameLimits{.max_headers = 299, .max_settings = 16});
    std::span<const std::uint8_t> read(big);
    EXPECT_EQ(tight.next(read).fault.code, ErrorCode::excessive_load);
    FrameReader roomy(StreamRole::request, FrameLimits{.max_headers = 300, .max_settings = 16});
    std::span<const std::uint8_t> again(big);
    EXPECT_EQ(roomy.next(again).kind, FrameEvent::Kind::headers);
}

TEST(Http3Frame, WritesAFrameHeader) {
    std::array<std::uint8_t, MAX_FRAME_HEADER_BYTES> out{};
    // 300 is 0x12c and takes a two-byte varint, 412c, after the type 00. With room for two bytes
    // only, the result is 0, so a caller must check it before sending.
    ASSERT_EQ(write_frame_header(frame_type::data, 300, out), 3u);
    EXPECT_EQ(test::to_hex(std::span(out).first(3)), "00412c");
    EXPECT_EQ(write_frame_header(frame_type::data, 300, std::span(out).first(2)), 0u);
    EXPECT_TRUE(is_http2_frame_type(0x08));
    EXPECT_FALSE(is_http2_frame_type(frame_type::goaway));
}

}  // namespace
}  // namespace qm::h3
