/*
 * Runs an H3Connection by hand, with the test playing the client, the QUIC layer and the relay.
 * Bytes go in through stream_data and datagram; what the connection answers is read back from the
 * scripted QUIC connection's streams and datagrams, and what it tells the relay from the recorded
 * events. A session needs the handshake first and then an accepted CONNECT; hello, records and
 * datagrams count as the session's after that. No time passes by itself: a close that waits for an
 * acknowledgement moves on when the test acknowledges the bytes and then calls writable, or calls
 * close_now.
 */
#include "webtransport/h3_connection.hpp"

#include "http3/capsule.hpp"
#include "http3/frame_records.hpp"
#include "http3/h3_frame.hpp"
#include "http3/h3_frame_reader.hpp"
#include "http3/qpack.hpp"
#include "http3/settings.hpp"
#include "http3/varint.hpp"
#include "http3/webtransport_request.hpp"
#include "http3/webtransport_streams.hpp"
#include "scripted_quic_connection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qm::webtransport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Cause = SessionEnd::Cause;

// The client's streams: control, the CONNECT, the hello, its records.
constexpr quic::StreamId CONNECT = 0, HELLO = 4, SECOND_BIDI = 8;
// QUIC keeps the initiator and the direction in a stream ID's low two bits, so IDs of one kind are
// 4 apart: client bidirectional 0, 4, 8, client unidirectional 2, 6, 10, 14, server unidirectional
// 3, 7. A new constant has to stay in its row.
constexpr quic::StreamId CLIENT_CONTROL = 2, CLIENT_RECORDS = 6, OTHER_UNI = 10, MORE_UNI = 14;
// Ours: the control stream, then the records stream.
constexpr quic::StreamId OUR_CONTROL = 3, OUR_RECORDS = 7;

constexpr std::uint64_t code(h3::ErrorCode c) { return static_cast<std::uint64_t>(c); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// The encoding takes one byte for values below 64, so the stream types, setting values and session
// prefixes built here are a single byte each.
Bytes varint(std::uint64_t value) {
    Bytes out;
    h3::append_varint(out, value);
    return out;
}

// A relay frame is a port, high byte first, then the payload: port 9000 gives 0x23 0x28. The
// result is therefore payload_size + 2 bytes long, which the size limits below depend on. Payload
// bytes run 1, 8, 15 and on, modulo 256, so a shifted or cut copy does not compare equal.
Bytes frame_of(std::size_t payload_size, std::uint16_t port = 9000) {
    Bytes frame{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    for (std::size_t i = 0; i < payload_size; ++i) frame.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    return frame;
}

// The writer fills the front of a fixed array and returns how much it used; the unused tail must
// not reach the stream, where it would be read as hello bytes.
Bytes bidi_preamble(std::uint64_t session) {
    std::array<std::uint8_t, h3::MAX_STREAM_PREAMBLE_BYTES> out{};
    const std::size_t n = h3::write_bidi_stream_preamble(session, out);
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)};
}

Bytes uni_preamble(std::uint64_t session) {
    std::array<std::uint8_t, h3::MAX_STREAM_PREAMBLE_BYTES> out{};
    const std::size_t n = h3::write_uni_stream_preamble(session, out);
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)};
}

// Puts the length header in front of the frame. The header is dereferenced unchecked, so the
// frame's size has to be one that record_header accepts; records with bad lengths are spelled out
// as bytes where they are needed.
Bytes record(const Bytes& frame) {
    const auto header = *h3::record_header(frame.size());
    return cat({{header.begin(), header.end()}, frame});
}

// The prefix is the CONNECT stream's ID divided by four, which loses nothing as client
// bidirectional IDs are multiples of 4: session 0 gives 0, session 8 gives 2.
Bytes http_datagram(std::uint64_t session, const Bytes& frame) { return cat({varint(session / 4), frame}); }

Bytes connect_request(std::string_view origin = "https://game.example") {
    return h3::encode_connect_request("bridge.example:4433", "/play", origin);
}

// Builds a request from any list of fields, for the requests that connect_request cannot make
// because they lack a field or name another protocol.
Bytes headers_frame(std::initializer_list<h3::FieldView> fields) {
    Bytes out;
    h3::append_frame(out, h3::frame_type::headers, h3::encode_field_section(std::vector<h3::FieldView>(fields)));
    return out;
}

Bytes close_capsule(std::uint32_t close_code, std::string_view reason) { return *h3::encode_close_capsule(close_code, reason); }

// The HTTP/3 frames of one of our streams, past `skip` bytes (a stream type).
std::vector<h3::FrameEvent> frames_on(const Bytes& stream, h3::StreamRole role, std::size_t skip = 0) {
    // A malformed frame and a plain lack of bytes both end the loop, so the caller sees just the
    // frames completed before that point. Tests that care about the rest compare the count or the
    // raw bytes.
    std::vector<h3::FrameEvent> events;
    h3::FrameReader reader(role);
    std::span<const std::uint8_t> input(stream);
    input = input.subspan(skip);
    for (;;) {
        h3::FrameEvent event = reader.next(input);
        if (event.kind == h3::FrameEvent::Kind::need_more || event.kind == h3::FrameEvent::Kind::fail) break;
        events.push_back(event);
    }
    return events;
}

// The fields of the response on a request stream of ours.
std::vector<h3::Field> response_fields(const Bytes& stream) {
    auto frames = frames_on(stream, h3::StreamRole::request);
    // No frame, or a first frame other than HEADERS, gives an empty list, which then decodes to no
    // status.
    if (frames.empty() || frames[0].kind != h3::FrameEvent::Kind::headers) return {};
    auto fields = h3::decode_field_section(frames[0].payload);
    return fields ? *fields : std::vector<h3::Field>{};
}

// Zero stands for a missing or unreadable response. It equals none of the statuses the tests
// expect, so a stream with no answer fails the comparison without a separate check.
std::uint16_t response_status(const Bytes& stream) {
    auto status = h3::decode_response_status(response_fields(stream));
    return status ? *status : 0;
}

// Stands in for the relay: it stores what the connection reports and checks the order of calls as
// they arrive. A test sets `answer` before it delivers the CONNECT, since the answer is returned
// from inside that delivery.
struct RecordingEvents final : SessionEvents {
    ConnectAnswer answer = ConnectAnswer::accept();
    std::vector<h3::ConnectRequest> requests;
    Bytes hello;
    bool hello_fin = false;
    std::vector<Bytes> frames;
    int writables = 0;
    std::vector<SocketAddress> paths;
    std::vector<SessionEnd> ends;
    bool went = false;
    std::function<void()> after_frame;  // what the relay does on a frame

    ConnectAnswer connect_request(const ConnectRequest& r) override {
        // Copies the request into strings of its own, so it can be examined after the callback has
        // returned. A request without an origin stays without one and does not become an empty
        // string.
        requests.push_back({std::string(r.authority), std::string(r.path),
                            r.origin ? std::optional<std::string>(*r.origin) : std::nullopt});
        return answer;
    }
    void hello_data(std::span<const std::uint8_t> bytes, bool fin) override {
        // The flag still holds the previous call's value here, so a second call after the fin
        // fails, even one with no bytes.
        EXPECT_FALSE(hello_fin) << "hello bytes after its fin";
        hello.insert(hello.end(), bytes.begin(), bytes.end());
        hello_fin = fin;
    }
    void frame_in(std::span<const std::uint8_t> frame) override {
        frames.emplace_back(frame.begin(), frame.end());
        // Runs after the frame is stored, so a frame whose handling closes the session is itself
        // counted.
        if (after_frame) after_frame();
    }
    void writable() override { ++writables; }
    void path_changed(const SocketAddress& peer) override { paths.push_back(peer); }
    void ended(const SessionEnd& end) override {
        // The end of the session has to be told before gone; once gone has been heard, no further
        // end may come.
        EXPECT_FALSE(went);
        ends.push_back({end.cause, end.code, end.reason, end.outcome.ok() ? Result<void>{} : Result<void>(end.outcome.error())});
    }
    void gone() override { went = true; }
};

class H3ConnectionTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse. The connection is constructed from
    // the other two, so it must stay declared last to be gone before them.
    test::ScriptedQuicConnection quic;
    RecordingEvents events;
    H3Connection h3{quic, events};

    // The offset is 0 whatever the stream has carried before, so several deliveries on one stream
    // count as consecutive pieces in call order. The request and a later capsule both go through
    // here on the CONNECT stream in this way.
    void deliver(quic::StreamId id, const Bytes& bytes, bool fin = false) { h3.stream_data(id, 0, bytes, fin); }

    // Handshake, the client's SETTINGS, its CONNECT answered 200.
    void open_session() {
        h3.handshake_done();
        deliver(CLIENT_CONTROL, h3::encode_client_control_stream());
        deliver(CONNECT, connect_request());
        // A failed ASSERT leaves this helper but not the test that called it, so a test goes on
        // after a session that did not open and fails again further down.
        ASSERT_EQ(response_status(quic.streams[CONNECT].bytes), 200);
    }

    // The connection was closed with `c`, and the relay heard of it once, as a fault.
    void expect_connection_error(h3::ErrorCode c) {
        // Stops before the optional is read: without a close there is no code to compare.
        ASSERT_TRUE(quic.closed) << "no close; wanted " << h3::error_name(c);
        EXPECT_EQ(quic.closed->code, code(c)) << "wanted " << h3::error_name(c);
        ASSERT_EQ(events.ends.size(), 1u);
        EXPECT_EQ(events.ends[0].cause, Cause::fault);
        ASSERT_FALSE(events.ends[0].outcome.ok());
        // The error's text must carry the HTTP/3 error's name, so the relay's log line tells the
        // cause without a table of codes.
        EXPECT_NE(events.ends[0].outcome.error().one_line().find(h3::error_name(c)), std::string::npos)
            << events.ends[0].outcome.error().one_line();
    }

    // What stream `id` of ours carries past its opening: the frames of the records on it.
    std::vector<Bytes> records_on(quic::StreamId id) {
        // The stream must already have been opened and hold its whole preamble: the comparison and
        // the subspan below both read that many bytes.
        const Bytes& stream = quic.streams[id].bytes;
        const Bytes preamble = uni_preamble(CONNECT);
        EXPECT_TRUE(std::equal(preamble.begin(), preamble.end(), stream.begin()));
        std::span<const std::uint8_t> input(stream);
        input = input.subspan(preamble.size());
        h3::RecordReader reader;
        std::vector<Bytes> frames;
        for (;;) {
            auto event = reader.next(input);
            // Stops at whatever is no complete record, so a half-written record at the end does
            // not show up in the result. Comparing the whole list then catches a missing frame as
            // well as a doubled one.
            if (event.kind != h3::RecordEvent::Kind::record) break;
            frames.emplace_back(event.frame.begin(), event.frame.end());
        }
        return frames;
    }
};

// --- the happy path ------------------------------------------------------

TEST_F(H3ConnectionTest, OpensOurControlStreamWithTheSettingsBrowsersLookFor) {
    h3.handshake_done();
    const Bytes& control = quic.streams[OUR_CONTROL].bytes;
    ASSERT_FALSE(control.empty());
    EXPECT_EQ(control[0], h3::uni_stream_type::control);
    // HTTP/3 requires the control stream to stay open as long as the connection does; a fin here
    // would make the client drop the connection.
    EXPECT_FALSE(quic.streams[OUR_CONTROL].fin);
    // Skips the one-byte stream type checked above; the frame reader expects to start at a frame.
    auto frames = frames_on(control, h3::StreamRole::control, 1);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].kind, h3::FrameEvent::Kind::settings);
    auto settings = h3::parse_settings(frames[0].payload);
    ASSERT_TRUE(settings);
    // A capacity of zero tells the client to use no dynamic table. The connection can then treat
    // an insert or a dynamic reference as an error, as the table of connection errors below shows.
    EXPECT_EQ(settings->qpack_max_table_capacity, 0u);
    EXPECT_TRUE(settings->enable_connect_protocol);
    EXPECT_TRUE(settings->h3_datagram);
    EXPECT_TRUE(settings->webtransport_draft02);
    // The limit is announced under two settings, with one session in each. A second CONNECT on the
    // connection gets a 429 to match.
    EXPECT_EQ(settings->webtransport_max_sessions, 1u);
    EXPECT_EQ(settings->wt_max_sessions, 1u);
}

TEST_F(H3ConnectionTest, ServesOneSessionFromConnectToDatagramsAndRecordsBothWays) {
    open_session();
    ASSERT_EQ(events.requests.size(), 1u);
    EXPECT_EQ(events.requests[0].authority, "bridge.example:4433");
    EXPECT_EQ(events.requests[0].path, "/play");
    EXPECT_EQ(events.requests[0].origin, "https://game.example");
    const auto fields = response_fields(quic.streams[CONNECT].bytes);
    // The 200 has to carry this header too, in answer to the draft02 setting announced on the
    // control stream.
    EXPECT_NE(std::find(fields.begin(), fields.end(), h3::Field{"sec-webtransport-http3-draft", "draft02"}), fields.end());
    EXPECT_FALSE(quic.streams[CONNECT].fin) << "the CONNECT stream stays open for the session";

    // The hello and its reply, on the client's first bidirectional stream.
    const std::string hello = R"({"host":"game.example","port":9000})";
    // Preamble, hello and fin arrive in one delivery. The relay must get the text without the
    // preamble and the fin with it.
    deliver(HELLO, cat({bidi_preamble(CONNECT), text(hello)}), true);
    EXPECT_EQ(events.hello, text(hello));
    EXPECT_TRUE(events.hello_fin);
    ASSERT_TRUE(h3.write_hello_reply(text(R"({"ok":true})")));
    EXPECT_EQ(quic.streams[HELLO].bytes, text(R"({"ok":true})"));
    EXPECT_TRUE(quic.streams[HELLO].fin);
    // The first reply ended our side of the stream, so a second has nowhere to go and the call
    // says so.
    EXPECT_FALSE(h3.write_hello_reply(text("again"))) << "one reply per hello";

    // Datagrams both ways: the quarter stream ID, then the frame.
    const Bytes small = frame_of(200);
    h3.datagram(http_datagram(CONNECT, small));
    ASSERT_EQ(events.frames.size(), 1u);
    EXPECT_EQ(events.frames[0], small);
    // The frame handed to send_frame sits behind SEND_ROOM bytes of the same buffer. The 0xee
    // filler makes those bytes visible: if they went out unchanged ahead of the frame, the
    // comparison below would fail.
    Bytes out = cat({Bytes(SEND_ROOM, 0xee), small});
    EXPECT_EQ(h3.send_frame(std::span(out).subspan(SEND_ROOM)), FrameSent::datagram);
    ASSERT_EQ(quic.datagrams.size(), 1u);
    EXPECT_EQ(quic.datagrams[0], http_datagram(CONNECT, small));

    // A 4,096-byte payload both ways, by the stream path: ours opened once for every large frame.
    const Bytes large = frame_of(4096, 9001);
    // Guards the rest of the step: 4,098 bytes have to exceed the datagram limit, or the frame
    // would take the other path and prove nothing about the stream.
    EXPECT_GT(large.size(), h3.max_datagram_frame());
    for (int i = 0; i < 2; ++i) {
        Bytes room = cat({Bytes(SEND_ROOM, 0xee), large});
        EXPECT_EQ(h3.send_frame(std::span(room).subspan(SEND_ROOM)), FrameSent::stream);
    }
    EXPECT_EQ(quic.datagrams.size(), 1u);
    // Two sends, one preamble, two records: the stream is kept open between large frames.
    EXPECT_EQ(records_on(OUR_RECORDS), (std::vector<Bytes>{large, large}));
    // Our next unidirectional stream would be 11. Its absence shows that the second large frame
    // opened no stream of its own.
    EXPECT_EQ(quic.streams.count(OUR_RECORDS + 4), 0u);
    // The small frame would have fitted a datagram. The client may still send it as a record, and
    // it reaches the relay in the same way and in stream order.
    deliver(CLIENT_RECORDS, cat({uni_preamble(CONNECT), record(large), record(small)}));
    EXPECT_EQ(events.frames, (std::vector<Bytes>{small, large, small}));
    EXPECT_TRUE(events.ends.empty());
    EXPECT_FALSE(quic.closed);
}

TEST_F(H3ConnectionTest, TheDatagramLimitFollowsTheConnectionLessThePrefix) {
    open_session();
    quic.datagram_limit = 1000;
    // The prefix is taken off the limit: 1000 - 1 = 999 bytes for the frame, port included.
    EXPECT_EQ(h3.max_datagram_frame(), 999u);  // session 0: a one-byte prefix
    // 997 payload bytes and the 2 of the port make exactly 999, the largest frame that still goes
    // as a datagram. One byte more, below, goes to the stream.
    Bytes fits = cat({Bytes(SEND_ROOM), frame_of(997)});
    EXPECT_EQ(h3.send_frame(std::span(fits).subspan(SEND_ROOM)), FrameSent::datagram);
    Bytes over = cat({Bytes(SEND_ROOM), frame_of(998)});
    EXPECT_EQ(h3.send_frame(std::span(over).subspan(SEND_ROOM)), FrameSent::stream);
}

// Every client stream cut in two at every byte: the same session comes out.
TEST_F(H3ConnectionTest, BytesSplitAtEveryBoundaryMakeTheSameSession) {
    const Bytes control = h3::encode_client_control_stream();
    const Bytes connect = connect_request();
    const Bytes capsule = close_capsule(4000, "game over");
    const Bytes hello = cat({bidi_preamble(CONNECT), text(R"({"host":"h","port":1})")});
    const Bytes records = cat({uni_preamble(CONNECT), record(frame_of(300)), record(frame_of(5))});
    const std::size_t longest = std::max({control.size(), connect.size(), capsule.size(), hello.size(), records.size()});
    // The bound is included, and a cut past a shorter stream's end is held to its length. Cut 0
    // thus gives an empty first piece, and a late cut an empty second one that may carry just the
    // fin.
    for (std::size_t cut = 0; cut <= longest; ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        test::ScriptedQuicConnection quic2;
        RecordingEvents events2;
        H3Connection h3b(quic2, events2);
        const auto in_two = [&](quic::StreamId id, const Bytes& bytes, bool fin) {
            const std::size_t at = std::min(cut, bytes.size());
            h3b.stream_data(id, 0, std::span(bytes).first(at), false);
            // The fin travels with the second piece alone. When that piece is empty, the end of
            // the stream must still be noticed.
            h3b.stream_data(id, at, std::span(bytes).subspan(at), fin);
        };
        h3b.handshake_done();
        in_two(CLIENT_CONTROL, control, false);
        in_two(CONNECT, connect, false);
        // Checked before anything else is sent, because the hello and the records below belong to
        // a session that has to exist by then.
        ASSERT_EQ(response_status(quic2.streams[CONNECT].bytes), 200);
        in_two(HELLO, hello, true);
        // A fin straight after a complete record is an ordinary end of the stream and leaves the
        // session running, unlike a fin inside a record.
        in_two(CLIENT_RECORDS, records, true);
        ASSERT_FALSE(quic2.closed) << (events2.ends.empty() ? "" : events2.ends[0].outcome.error().one_line());
        EXPECT_EQ(events2.hello, text(R"({"host":"h","port":1})"));
        EXPECT_TRUE(events2.hello_fin);
        EXPECT_EQ(events2.frames, (std::vector<Bytes>{frame_of(300), frame_of(5)}));
        // Comes last because it ends the session: frames after it would not be passed on. Its
        // offsets start again at 0 although the request went before it on this stream.
        in_two(CONNECT, capsule, false);
        ASSERT_EQ(events2.ends.size(), 1u);
        EXPECT_EQ(events2.ends[0].cause, Cause::peer_closed);
        EXPECT_EQ(events2.ends[0].code, 4000u);
        EXPECT_EQ(events2.ends[0].reason, "game over");
    }
}

// --- refusals ------------------------------------------------------------

TEST_F(H3ConnectionTest, ARefusedConnectIsAnsweredWithItsStatusThenTheConnectionCloses) {
    events.answer = ConnectAnswer::refuse(403);
    h3.handshake_done();
    deliver(CONNECT, connect_request("https://elsewhere.example"));
    EXPECT_EQ(response_status(quic.streams[CONNECT].bytes), 403);
    EXPECT_TRUE(quic.streams[CONNECT].fin);
    // The relay hears of the end at once, while the QUIC connection is still held open for the
    // answer to arrive.
    ASSERT_EQ(events.ends.size(), 1u);
    EXPECT_EQ(events.ends[0].cause, Cause::refused);
    EXPECT_EQ(events.ends[0].code, 403u);
    // The answer reaches the client before the connection goes.
    EXPECT_FALSE(quic.closed);
    // True means the end has been decided but the QUIC close is still to come.
    EXPECT_TRUE(h3.closing());
    quic.acknowledge_all();
    h3.writable();
    ASSERT_TRUE(quic.closed);
    EXPECT_EQ(quic.closed->code, code(h3::ErrorCode::no_error));
    // The wake-up served the pending close. It is not passed on, since the relay has no session
    // left to write to.
    EXPECT_EQ(events.writables, 0);
}

TEST_F(H3ConnectionTest, ARefusalWhoseAnswerIsNeverAcknowledgedClosesAtTheSweepsBound) {
    events.answer = ConnectAnswer::refuse(503);
    h3.handshake_done();
    deliver(CONNECT, connect_request());
    ASSERT_TRUE(h3.closing());
    // Ends the wait without any acknowledgement, so a client that has gone silent cannot keep the
    // connection. Afterwards closing() is false, as nothing is pending any more.
    h3.close_now();
    ASSERT_TRUE(quic.closed);
    EXPECT_FALSE(h3.closing());
}

TEST_F(H3ConnectionTest, RequestsThatAreNoWebTransportConnectAreRefusedWithoutAskingTheRelay) {
    struct Case {
        const char* name;
        Bytes request;
    };
    const std::vector<Case> cases = {
        {"a GET", headers_frame({{":method", "GET"}, {":scheme", "https"}, {":authority", "a"}, {":path", "/"}})},
        {"a CONNECT without :protocol", headers_frame({{":method", "CONNECT"}, {":authority", "a"}})},
        {"another protocol", headers_frame({{":method", "CONNECT"}, {":protocol", "websocket"}, {":scheme", "https"},
                                            {":authority", "a"}, {":path", "/"}})},
        {"no :path", headers_frame({{":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"},
                                    {":authority", "a"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedQuicConnection quic2;
        RecordingEvents events2;
        H3Connection h3b(quic2, events2);
        h3b.handshake_done();
        h3b.stream_data(CONNECT, 0, c.request, true);
        // The status the check chose, passed on as it is.
        const auto frames = frames_on(c.request, h3::StreamRole::request);
        // The expected status comes from the same check the connection uses, so this table need
        // not repeat which status belongs to which defect. The request is decoded again from its
        // own bytes to get there.
        const auto refusal = h3::check_webtransport_connect(*h3::decode_field_section(frames.at(0).payload));
        ASSERT_FALSE(refusal);
        EXPECT_EQ(response_status(quic2.streams[CONNECT].bytes), refusal.failure().status);
        EXPECT_TRUE(quic2.streams[CONNECT].fin);
        EXPECT_TRUE(events2.requests.empty());
        // This differs from a refusal by the relay, which ends the connection: here the request
        // alone is answered and finished.
        EXPECT_FALSE(quic2.closed);
        // A WebTransport CONNECT may follow on the same connection.
        h3b.stream_data(HELLO, 0, connect_request(), false);
        EXPECT_EQ(response_status(quic2.streams[HELLO].bytes), 200);
    }
}

TEST_F(H3ConnectionTest, ASecondConnectIsRefusedWith429AndTheFirstSessionGoesOn) {
    open_session();
    deliver(SECOND_BIDI, connect_request());
    EXPECT_EQ(response_status(quic.streams[SECOND_BIDI].bytes), 429);
    EXPECT_TRUE(quic.streams[SECOND_BIDI].fin);
    EXPECT_EQ(events.requests.size(), 1u);
    // A datagram for session 0 still arrives, so the refusal on stream 8 did not replace or
    // disturb the running session.
    h3.datagram(http_datagram(CONNECT, frame_of(4)));
    EXPECT_EQ(events.frames.size(), 1u);
    EXPECT_TRUE(events.ends.empty());
}

TEST_F(H3ConnectionTest, AfterGoawayNoNewSessionIsTaken) {
    h3.handshake_done();
    h3.go_away();
    deliver(CONNECT, connect_request());
    EXPECT_EQ(response_status(quic.streams[CONNECT].bytes), 429);
    // The connection answers by itself; after a GOAWAY the relay is not even asked.
    EXPECT_TRUE(events.requests.empty());
}

// --- connection errors ---------------------------------------------------

TEST_F(H3ConnectionTest, EachConnectionErrorClosesWithItsCode) {
    // Holds the whole opening of a control stream, type byte included. The frames built below have
    // no type byte, so the cases that start a stream with one of them put varint(0x00) in front.
    const Bytes settings = h3::encode_client_control_stream();
    Bytes settings_payload;  // a SETTINGS frame with HTTP/2's identifier 0x02
    h3::append_frame(settings_payload, h3::frame_type::settings, cat({varint(0x02), varint(1)}));
    Bytes goaway_first;
    h3::append_frame(goaway_first, h3::frame_type::goaway, varint(0));
    // Used on two kinds of stream: DATA is wrong on a control stream at any time, and on a request
    // stream as long as no HEADERS came before it.
    Bytes data_frame;
    h3::append_frame(data_frame, h3::frame_type::data, text("x"));
    struct Step {
        quic::StreamId id;
        Bytes bytes;
        bool fin = false;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        h3::ErrorCode expected;
    };
    // The leading varints on unidirectional streams are stream types: 0x00 control, 0x01 push,
    // 0x02 QPACK encoder, 0x03 QPACK decoder. Cases with two steps need the first to be accepted,
    // as the error lies in the repetition or in the end that follows.
    const std::vector<Case> cases = {
        {"control stream without SETTINGS first", {{CLIENT_CONTROL, cat({varint(0x00), goaway_first})}}, h3::ErrorCode::missing_settings},
        {"a second control stream", {{CLIENT_CONTROL, settings}, {OTHER_UNI, settings}}, h3::ErrorCode::stream_creation_error},
        {"the control stream ended", {{CLIENT_CONTROL, settings}, {CLIENT_CONTROL, {}, true}}, h3::ErrorCode::closed_critical_stream},
        {"HTTP/2's setting", {{CLIENT_CONTROL, cat({varint(0x00), settings_payload})}}, h3::ErrorCode::settings_error},
        {"DATA on the control stream", {{CLIENT_CONTROL, cat({settings, data_frame})}}, h3::ErrorCode::frame_unexpected},
        {"a push stream from the client", {{OTHER_UNI, varint(0x01)}}, h3::ErrorCode::stream_creation_error},
        {"an insert on the QPACK encoder stream", {{OTHER_UNI, cat({varint(0x02), {0xc0 | 0x01, 0x01, 'v'}})}},
         h3::ErrorCode::qpack_encoder_stream_error},
        {"a second QPACK encoder stream", {{OTHER_UNI, varint(0x02)}, {MORE_UNI, varint(0x02)}}, h3::ErrorCode::stream_creation_error},
        {"the QPACK decoder stream ended", {{OTHER_UNI, varint(0x03), true}}, h3::ErrorCode::closed_critical_stream},
        {"a CONNECT referring to the dynamic table", {{CONNECT, cat({varint(h3::frame_type::headers), varint(3), {0x02, 0x00, 0x80}})}},
         h3::ErrorCode::qpack_decompression_failed},
        {"DATA before HEADERS", {{CONNECT, data_frame}}, h3::ErrorCode::frame_unexpected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedQuicConnection quic2;
        RecordingEvents events2;
        H3Connection h3b(quic2, events2);
        h3b.handshake_done();
        // Steps after the one that fails would be ignored, so the failing step must be the last in
        // its list.
        for (const auto& step : c.steps) h3b.stream_data(step.id, 0, step.bytes, step.fin);
        ASSERT_TRUE(quic2.closed) << "wanted " << h3::error_name(c.expected);
        // Compares names in place of numbers, so a failure prints which error came and which was
        // wanted.
        EXPECT_EQ(h3::error_name(static_cast<h3::ErrorCode>(quic2.closed->code)), h3::error_name(c.expected));
        ASSERT_EQ(events2.ends.size(), 1u);
        EXPECT_EQ(events2.ends[0].cause, Cause::fault);
        // Nothing more is taken once it is closing; its end is heard once.
        h3b.stream_data(CLIENT_CONTROL, 0, settings, true);
        // The QUIC layer's own end comes after the fault was reported. It must bring gone, but not
        // a second end.
        h3b.closed({});
        EXPECT_EQ(events2.ends.size(), 1u);
        EXPECT_TRUE(events2.went);
    }
}

TEST_F(H3ConnectionTest, AResetControlStreamIsAClosedCriticalStream) {
    h3.handshake_done();
    deliver(CLIENT_CONTROL, h3::encode_client_control_stream());
    // The code is no_error, yet the result is an error: losing the control stream is fatal
    // whatever reason the client gives.
    h3.stream_reset(CLIENT_CONTROL, code(h3::ErrorCode::no_error));
    expect_connection_error(h3::ErrorCode::closed_critical_stream);
}

TEST_F(H3ConnectionTest, UnknownStreamTypesAreStoppedAndTheConnectionGoesOn) {
    open_session();
    deliver(OTHER_UNI, cat({varint(0x21), text("grease")}));
    // The error code is the stream's alone. HTTP/3 lets a peer open streams of types we do not
    // know, so the connection has to survive them.
    EXPECT_EQ(quic.streams[OTHER_UNI].reset, code(h3::ErrorCode::stream_creation_error));
    // Bytes already under way when the stream was stopped can still arrive; they are dropped
    // without a second thought for their type.
    deliver(OTHER_UNI, text("more"), true);
    EXPECT_FALSE(quic.closed);
    EXPECT_TRUE(events.ends.empty());
}

// --- streams and datagrams of other sessions -----------------------------

TEST_F(H3ConnectionTest, StreamsAndDatagramsForAnotherSessionAreRefusedAndCounted) {
    constexpr std::uint64_t BUFFERED_STREAM_REJECTED = 0x3994bd84;
    // Nothing is kept for later: a datagram ahead of its session is counted and dropped, even
    // though that very session opens next.
    h3.datagram(http_datagram(CONNECT, frame_of(4)));  // before the session
    open_session();
    // The preamble names stream 8 as the session, and no CONNECT was ever sent there.
    deliver(HELLO, cat({bidi_preamble(SECOND_BIDI), text("{}")}));
    EXPECT_EQ(quic.streams[HELLO].reset, BUFFERED_STREAM_REJECTED);
    deliver(CLIENT_RECORDS, cat({uni_preamble(SECOND_BIDI), record(frame_of(3))}));
    EXPECT_EQ(quic.streams[CLIENT_RECORDS].reset, BUFFERED_STREAM_REJECTED);
    h3.datagram(http_datagram(SECOND_BIDI, frame_of(4)));
    h3.datagram({});  // too short for its quarter stream ID
    EXPECT_TRUE(events.frames.empty());
    EXPECT_TRUE(events.hello.empty());
    // The early one, the one whose prefix 2 means stream 8, and the empty one.
    EXPECT_EQ(h3.stray_datagrams(), 3u);
    EXPECT_FALSE(quic.closed);
}

TEST_F(H3ConnectionTest, ASecondBidirectionalStreamOfTheSessionIsReset) {
    open_session();
    deliver(HELLO, cat({bidi_preamble(CONNECT), text("{}")}), true);
    deliver(SECOND_BIDI, cat({bidi_preamble(CONNECT), text("{}")}), true);
    // The session has one hello stream, the first. Which code the later one is reset with is left
    // open here; its bytes must not be added to the hello.
    EXPECT_TRUE(quic.streams[SECOND_BIDI].reset.has_value());
    EXPECT_EQ(events.hello, text("{}"));
}

// --- sending: what does not go -------------------------------------------

TEST_F(H3ConnectionTest, WhatCannotBeSentIsSaidToTheCaller) {
    Bytes small = cat({Bytes(SEND_ROOM), frame_of(10)});
    // No CONNECT has been accepted yet, so there is no session to send in. The answer is the same
    // as after the session's end.
    EXPECT_EQ(h3.send_frame(std::span(small).subspan(SEND_ROOM)), FrameSent::closed);
    open_session();
    quic.datagram_answer = quic::DatagramSent::blocked;
    // A frame small enough for a datagram does not fall back to the stream when datagrams are
    // blocked; it is dropped and the caller told.
    EXPECT_EQ(h3.send_frame(std::span(small).subspan(SEND_ROOM)), FrameSent::blocked);
    EXPECT_TRUE(quic.datagrams.empty());

    // The stream path full: refused whole, then taken once there is room.
    Bytes large = cat({Bytes(SEND_ROOM), frame_of(4096)});
    // Leaves 100 bytes for a frame of 4,098. Writing a part of it would leave a broken record on
    // the stream, so the send has to take the whole or nothing.
    quic.stream_bound = quic.unacknowledged_stream_bytes() + 100;
    EXPECT_EQ(h3.send_frame(std::span(large).subspan(SEND_ROOM)), FrameSent::stream_full);
    quic.acknowledge_all();
    h3.writable();
    // While the session is open the wake-up is passed on, so a relay that was told stream_full
    // knows when to try again.
    EXPECT_EQ(events.writables, 1);
    quic.stream_bound = 1 << 20;
    EXPECT_EQ(h3.send_frame(std::span(large).subspan(SEND_ROOM)), FrameSent::stream);
    // Exactly one record: the refused attempt left no bytes behind.
    EXPECT_EQ(records_on(OUR_RECORDS), (std::vector<Bytes>{frame_of(4096)}));

    Bytes short_frame = {0, 0, 1};
    // One byte is too short to hold the port. The three-byte buffer has to cover SEND_ROOM and
    // that byte, so it must grow if SEND_ROOM ever exceeds 2.
    EXPECT_EQ(h3.send_frame(std::span(short_frame).subspan(SEND_ROOM, 1)), FrameSent::bad_frame);
}

TEST_F(H3ConnectionTest, ARecordsStreamTheClientStopsIsOpenedAnewForTheNextLargeFrame) {
    open_session();
    Bytes large = cat({Bytes(SEND_ROOM), frame_of(2000)});
    EXPECT_EQ(h3.send_frame(std::span(large).subspan(SEND_ROOM)), FrameSent::stream);
    // A records stream is not critical. Losing it costs what was on it, while the session and the
    // connection go on.
    h3.stream_reset(OUR_RECORDS, h3::webtransport_code_to_h3(0));
    EXPECT_EQ(h3.send_frame(std::span(large).subspan(SEND_ROOM)), FrameSent::stream);
    // The new stream, 11, starts with a preamble of its own and carries one record: the frame sent
    // on the stopped stream is not repeated.
    EXPECT_EQ(records_on(OUR_RECORDS + 4), (std::vector<Bytes>{frame_of(2000)}));
    EXPECT_FALSE(quic.closed);
}

TEST_F(H3ConnectionTest, OurControlStreamStoppedIsAClosedCriticalStream) {
    open_session();
    // The same rule as for the client's control stream, applied to the one we opened.
    h3.stream_reset(OUR_CONTROL, code(h3::ErrorCode::no_error));
    expect_connection_error(h3::ErrorCode::closed_critical_stream);
}

TEST_F(H3ConnectionTest, NoStreamLeftForALargeFrameDropsItAsABlockedDatagram) {
    open_session();
    // Opening a session opens no records stream, so the first large frame is the one that needs a
    // new stream and finds none allowed.
    quic.uni_streams_allowed = 0;
    Bytes large = cat({Bytes(SEND_ROOM), frame_of(4096)});
    EXPECT_EQ(h3.send_frame(std::span(large).subspan(SEND_ROOM)), FrameSent::blocked);
}

// --- records from the client ---------------------------------------------

TEST_F(H3ConnectionTest, ABrokenRecordStreamClosesTheSession) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool fin;
    };
    // A record starts with a two-byte length, high byte first. Length 1 cannot hold the port;
    // 0x1003 is 4,099, one above a 4,096-byte payload with its port; and length 5 followed by two
    // bytes and the fin is a record that can never be completed. The second case has no body, so
    // the length alone must be enough to refuse it.
    const std::vector<Case> cases = {
        {"a length under a port", cat({uni_preamble(CONNECT), {0x00, 0x01, 0x00}}), false},
        {"a length over a frame", cat({uni_preamble(CONNECT), {0x10, 0x03}}), false},
        {"a record cut by the stream's end", cat({uni_preamble(CONNECT), {0x00, 0x05, 0x23, 0x28}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedQuicConnection quic2;
        RecordingEvents events2;
        H3Connection h3b(quic2, events2);
        h3b.handshake_done();
        h3b.stream_data(CONNECT, 0, connect_request(), false);
        h3b.stream_data(CLIENT_RECORDS, 0, c.bytes, c.fin);
        ASSERT_EQ(events2.ends.size(), 1u);
        // The connection closes the session itself, with code 1002 and the end of the CONNECT
        // stream, so the cause is a local close and not a fault of the whole connection.
        EXPECT_EQ(events2.ends[0].cause, Cause::local_close);
        EXPECT_EQ(events2.ends[0].code, 1002u);
        EXPECT_TRUE(quic2.streams[CONNECT].fin);
        EXPECT_TRUE(events2.frames.empty());
    }
}

TEST_F(H3ConnectionTest, ARelayThatClosesOnAFrameHearsNoFrameAfterIt) {
    open_session();
    // Closes from inside frame_in, while the connection is still working through the delivery. It
    // has to look at the session's state again after each callback, before it hands over the next
    // record.
    events.after_frame = [&] { h3.close(1008, "destination port not routed"); };
    // Both records arrive in one delivery, so the second is already at hand when the relay closes.
    deliver(CLIENT_RECORDS, cat({uni_preamble(CONNECT), record(frame_of(8)), record(frame_of(9))}));
    EXPECT_EQ(events.frames.size(), 1u);
    // The datagram path must respect the close as well as the record path.
    h3.datagram(http_datagram(CONNECT, frame_of(4)));
    EXPECT_EQ(events.frames.size(), 1u);
    ASSERT_EQ(events.ends.size(), 1u);
    EXPECT_EQ(events.ends[0].code, 1008u);
}

// --- the session's end ---------------------------------------------------

TEST_F(H3ConnectionTest, TheClientsCloseCapsuleEndsTheSessionWithItsCodeAndReason) {
    open_session();
    // Remembers where our response ends, so that anything written after it can be told apart.
    const std::size_t answered = quic.streams[CONNECT].bytes.size();
    deliver(CONNECT, close_capsule(4001, "player left"));
    ASSERT_EQ(events.ends.size(), 1u);
    EXPECT_EQ(events.ends[0].cause, Cause::peer_closed);
    EXPECT_EQ(events.ends[0].code, 4001u);
    EXPECT_EQ(events.ends[0].reason, "player left");
    EXPECT_TRUE(events.ends[0].outcome.ok());
    // Our side of the CONNECT stream ends with nothing more on it.
    EXPECT_TRUE(quic.streams[CONNECT].fin);
    EXPECT_EQ(quic.streams[CONNECT].bytes.size(), answered);
    Bytes frame = cat({Bytes(SEND_ROOM), frame_of(4)});
    // The session is over for sending at once, though the QUIC connection is still open at this
    // point.
    EXPECT_EQ(h3.send_frame(std::span(frame).subspan(SEND_ROOM)), FrameSent::closed);
    EXPECT_FALSE(quic.closed);
    quic.acknowledge_all();
    // The close had been waiting for the end of our CONNECT stream to be acknowledged; this call
    // makes the connection look again.
    h3.writable();
    ASSERT_TRUE(quic.closed);
    EXPECT_EQ(quic.closed->code, code(h3::ErrorCode::no_error));
    h3.closed({});
    EXPECT_EQ(events.ends.size(), 1u);
    EXPECT_TRUE(events.went);
}

TEST_F(H3ConnectionTest, TheConnectStreamsEndWithoutACapsuleEndsTheSession) {
    open_session();
    deliver(CONNECT, {}, true);
    ASSERT_EQ(events.ends.size(), 1u);
    // An end without a capsule brings no code or reason, so it has a cause of its own, but it
    // still counts as an orderly end with no error.
    EXPECT_EQ(events.ends[0].cause, Cause::connect_stream_ended);
    EXPECT_TRUE(events.ends[0].outcome.ok());
    EXPECT_TRUE(quic.streams[CONNECT].fin);
}

TEST_F(H3ConnectionTest, TheConnectStreamsResetEndsTheSessionAndTheConnectionAtOnce) {
    open_session();
    h3.stream_reset(CONNECT, 0x10c);
    ASSERT_EQ(events.ends.size(), 1u);
    EXPECT_EQ(events.ends[0].cause, Cause::connect_stream_ended);
    ASSERT_FALSE(events.ends[0].outcome.ok());
    // The client's reset code goes into the error's text in hexadecimal, which is the one place
    // the relay can learn it from.
    EXPECT_NE(events.ends[0].outcome.error().one_line().find("0x10c"), std::string::npos);
    // After a reset there is nothing left to deliver on that stream, so the close does not wait
    // for an acknowledgement.
    EXPECT_TRUE(quic.closed);
}

TEST_F(H3ConnectionTest, ACapsuleCutByTheStreamsEndIsAFault) {
    open_session();
    const Bytes capsule = close_capsule(1, "cut");
    // Drops the last byte of the reason and ends the stream there. The capsule's length promises
    // one byte more, so this is not taken as an end without a capsule.
    deliver(CONNECT, Bytes(capsule.begin(), capsule.end() - 1), true);
    ASSERT_TRUE(quic.closed);
    ASSERT_EQ(events.ends.size(), 1u);
    EXPECT_EQ(events.ends[0].cause, Cause::fault);
}

TEST_F(H3ConnectionTest, OurCloseSendsTheCapsuleAndEndsTheConnectStream) {
    open_session();
    const std::size_t answered = quic.streams[CONNECT].bytes.size();
    h3.close(1001, "going away");
    const Bytes& connect = quic.streams[CONNECT].bytes;
    // Everything after the response must be this one capsule, byte for byte.
    EXPECT_EQ(Bytes(connect.begin() + static_cast<std::ptrdiff_t>(answered), connect.end()), close_capsule(1001, "going away"));
    EXPECT_TRUE(quic.streams[CONNECT].fin);
    ASSERT_EQ(events.ends.size(), 1u);
    EXPECT_EQ(events.ends[0].cause, Cause::local_close);
    EXPECT_EQ(events.ends[0].code, 1001u);
    EXPECT_EQ(events.ends[0].reason, "going away");
    EXPECT_TRUE(h3.closing());
    // Chromium tells its page a moment after it reads the capsule: the QUIC
    // close is the client's, neither its acknowledgement nor its FIN ours to take.
    quic.acknowledge_all();
    h3.writable();
    deliver(CONNECT, {}, true);
    h3.stream_reset(CONNECT, 0);
    EXPECT_FALSE(quic.closed);
    EXPECT_TRUE(h3.closing());
    // The first close stands: a later one changes neither the code nor the reason, and the relay
    // hears nothing more.
    h3.close(1000, "again");
    EXPECT_EQ(events.ends.size(), 1u);
    h3.closed({});
    EXPECT_TRUE(events.went);
}

// A client that does not close is closed at the sweep's bound.
TEST_F(H3ConnectionTest, OurCloseEndsTheConnectionAtTheSweepsBoundWhenTheClientDoesNot) {
    open_session();
    h3.close(1000, {});
    ASSERT_TRUE(h3.closing());
    // Leaves with no_error: the client being slow to close is not reported as a protocol error.
    h3.close_now();
    ASSERT_TRUE(quic.closed);
    EXPECT_EQ(quic.closed->code, code(h3::ErrorCode::no_error));
    EXPECT_FALSE(h3.closing());
}

// A refused hello: the reply on its stream, and the close only once the
// reply is acknowledged, so that it cannot overtake it.
TEST_F(H3ConnectionTest, AFailureReplyIsAcknowledgedBeforeTheCloseGoes) {
    const std::string failure = R"({"ok":false,"error":"host not allowed"})";
    // Brings a fresh connection to the point all cases below start from: reply written, close
    // requested, and the reply not yet acknowledged. The close is held, so closing() is already
    // true while QUIC is still open.
    const auto hello_replied_then_closed = [&](test::ScriptedQuicConnection& quic2, H3Connection& h3b) {
        h3b.handshake_done();
        h3b.stream_data(CLIENT_CONTROL, 0, h3::encode_client_control_stream(), false);
        h3b.stream_data(CONNECT, 0, connect_request(), false);
        h3b.stream_data(HELLO, 0, cat({bidi_preamble(CONNECT), text(R"({"host":"x","port":1})")}), true);
        ASSERT_TRUE(h3b.write_hello_reply(text(failure)));
        h3b.close(1008, "policy");
        EXPECT_TRUE(h3b.closing());
        EXPECT_FALSE(quic2.closed);
    };
    // Opens the fixture's own session just to measure the 200 response. The other connections get
    // the same request and write the same response, so any length beyond this is the capsule.
    const std::size_t answered = [&] {
        open_session();
        return quic.streams[CONNECT].bytes.size();
    }();
    const Bytes capsule = close_capsule(1008, "policy");

    {
        SCOPED_TRACE("acknowledged");
        test::ScriptedQuicConnection quic2;
        RecordingEvents events2;
        H3Connection h3b{quic2, events2};
        hello_replied_then_closed(quic2, h3b);
        EXPECT_EQ(quic2.streams[HELLO].bytes, text(failure));
        EXPECT_TRUE(quic2.streams[HELLO].fin);
        EXPECT_EQ(quic2.streams[CONNECT].bytes.size(), answered) << "the close went before the reply's acknowledgement";
        EXPECT_FALSE(quic2.streams[CONNECT].fin);
        // Just the capsule is held back. The relay hears of the end as soon as it has called
        // close.
        ASSERT_EQ(events2.ends.size(), 1u);
        EXPECT_EQ(events2.ends[0].cause, Cause::local_close);
        EXPECT_EQ(events2.ends[0].code, 1008u);

        h3b.writable();  // flow control, not the acknowledgement: still held
        EXPECT_FALSE(quic2.streams[CONNECT].fin);
        quic2.acknowledge_all();
        h3b.writable();
        const Bytes& connect = quic2.streams[CONNECT].bytes;
        EXPECT_EQ(Bytes(connect.begin() + static_cast<std::ptrdiff_t>(answered), connect.end()), capsule);
        EXPECT_TRUE(quic2.streams[CONNECT].fin);
        EXPECT_FALSE(quic2.closed) << "the QUIC close is the client's";
        EXPECT_EQ(events2.writables, 0);
    }
    // What ends the wait otherwise: the client's own end of the session or
    // of the hello stream sends the close at once, the sweep's bound ends it all.
    const struct {
        const char* name;
        std::function<void(H3Connection&)> then;
        // Decides every expectation below. With the capsule sent, the CONNECT stream is finished
        // and the connection still waits for the client's QUIC close; without it, QUIC is closed
        // and nothing is pending.
        bool capsule_sent;
    } cases[] = {
        {"CONNECT stream's end", [](H3Connection& h) { h.stream_data(CONNECT, 0, {}, true); }, true},
        {"hello stream stopped", [](H3Connection& h) { h.stream_reset(HELLO, 0); }, true},
        {"sweep's bound", [](H3Connection& h) { h.close_now(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScriptedQuicConnection quic2;
        RecordingEvents events2;
        H3Connection h3b{quic2, events2};
        hello_replied_then_closed(quic2, h3b);
        c.then(h3b);
        EXPECT_EQ(quic2.streams[CONNECT].fin, c.capsule_sent);
        EXPECT_EQ(quic2.streams[CONNECT].bytes.size(), answered + (c.capsule_sent ? capsule.size() : 0));
        EXPECT_EQ(quic2.closed.has_value(), !c.capsule_sent);
        EXPECT_EQ(h3b.closing(), c.capsule_sent);
        // The client's end or reset releases the held close but is not reported as an end of its
        // own, since the local close was already told.
        EXPECT_EQ(events2.ends.size(), 1u);
    }
}

// A reply acknowledged before the close: nothing to wait for.
TEST_F(H3ConnectionTest, AReplyAlreadyAcknowledgedHoldsNoClose) {
    open_session();
    deliver(HELLO, cat({bidi_preamble(CONNECT), text("{}")}), true);
    ASSERT_TRUE(h3.write_hello_reply(text(R"({"ok":true})")));
    quic.acknowledge_all();
    h3.writable();
    Bytes large = cat({Bytes(SEND_ROOM), frame_of(4096)});
    // Leaves stream bytes unacknowledged at the moment of the close. The wait concerns the reply's
    // bytes, so a record still under way must not delay the capsule.
    ASSERT_EQ(h3.send_frame(std::span(large).subspan(SEND_ROOM)), FrameSent::stream);  // unacknowledged, not the reply
    h3.close(1001, "going away");
    EXPECT_TRUE(quic.streams[CONNECT].fin);
}

TEST_F(H3ConnectionTest, ALongReasonIsCutAtACharactersStart) {
    open_session();
    // The two bytes after the 1,023 letters are one UTF-8 character, which ends at byte 1,025. A
    // cut at 1,024 would leave half of it, so the text goes back to 1,023.
    const std::string reason = std::string(1023, 'a') + "\xc3\xa9" + "tail";
    const std::size_t answered = quic.streams[CONNECT].bytes.size();
    h3.close(1000, reason);
    const Bytes& connect = quic.streams[CONNECT].bytes;
    EXPECT_EQ(Bytes(connect.begin() + static_cast<std::ptrdiff_t>(answered), connect.end()),
              close_capsule(1000, std::string(1023, 'a')));
    // The relay is given the shortened reason, the same text the client gets.
    EXPECT_EQ(events.ends[0].reason, std::string(1023, 'a'));
}

TEST_F(H3ConnectionTest, CloseBeforeASessionClosesTheConnection) {
    h3.handshake_done();
    h3.close(1000, "handshake timeout");
    // Without an accepted CONNECT there is no stream to carry a capsule, so the QUIC connection
    // closes straight away. The relay still hears one end.
    ASSERT_TRUE(quic.closed);
    ASSERT_EQ(events.ends.size(), 1u);
    EXPECT_EQ(events.ends[0].cause, Cause::local_close);
}

TEST_F(H3ConnectionTest, GoawayNamesTheFirstRequestNotTaken) {
    open_session();
    const std::size_t settings_end = quic.streams[OUR_CONTROL].bytes.size();
    h3.go_away();
    // The second call must add nothing, which the exact comparison below checks.
    h3.go_away();
    const Bytes& control = quic.streams[OUR_CONTROL].bytes;
    // Stream 0 was taken, and the client's next request would be on stream 4, so 4 is the first ID
    // the GOAWAY turns away.
    EXPECT_EQ(Bytes(control.begin() + static_cast<std::ptrdiff_t>(settings_end), control.end()), h3::encode_goaway(4));
    EXPECT_FALSE(quic.streams[OUR_CONTROL].fin);
}

TEST_F(H3ConnectionTest, TheConnectionsEndIsHeardOnceThenGone) {
    open_session();
    h3.closed(Error("idle timeout"));
    ASSERT_EQ(events.ends.size(), 1u);
    EXPECT_EQ(events.ends[0].cause, Cause::connection_closed);
    ASSERT_FALSE(events.ends[0].outcome.ok());
    // The QUIC layer's error is passed on with a prefix that says where it came from.
    EXPECT_EQ(events.ends[0].outcome.error().one_line(), "quic connection: idle timeout");
    EXPECT_TRUE(events.went);
}

TEST_F(H3ConnectionTest, AHelloStreamResetBeforeItsReplyEndsTheSession) {
    open_session();
    deliver(HELLO, cat({bidi_preamble(CONNECT), text("{\"ho")}));
    // Half a hello and then a reset means no reply can ever be given, so this is a fault and
    // closes the connection. A reset after the reply was written merely releases a held close.
    h3.stream_reset(HELLO, 0);
    ASSERT_EQ(events.ends.size(), 1u);
    EXPECT_EQ(events.ends[0].cause, Cause::fault);
    EXPECT_TRUE(quic.closed);
}

TEST_F(H3ConnectionTest, PathChangesReachTheRelay) {
    open_session();
    // The address is valid by construction, so the parsed result is taken without a check. It has
    // to come out on the relay's side unchanged, port included.
    const auto moved = *SocketAddress::parse("10.1.2.3:5000");
    h3.path_changed(moved);
    ASSERT_EQ(events.paths.size(), 1u);
    EXPECT_EQ(events.paths[0].to_string(), "10.1.2.3:5000");
}

}  // namespace
}  // namespace qm::webtransport
