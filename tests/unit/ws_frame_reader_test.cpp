/*
 * Feeds hand-built WebSocket client frames to FrameReader and compares the events that come out.
 * Small builders produce the bytes, one helper cuts them into separate reads, and each event is
 * copied into a Seen before the next call can invalidate its payload. Tables of streams then run
 * through one parameterized test that moves the read boundaries, covering valid messages, close
 * codes, protocol errors and size limits. Separate tests check which messages are handed out in
 * place, when gathered storage is released and when the reader is at rest. The last group attaches
 * readers to an InputBudget and checks how room is taken, refused and returned.
 */
#include "websocket/ws_frame_reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qm::ws {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = Event::Kind;

// The top bit of a frame's first byte. It is ORed with an opcode, so an opcode passed alone makes
// a fragment with more to follow.
constexpr std::uint8_t FIN = 0x80;
constexpr std::uint8_t CONT = 0x0, TEXT = 0x1, BINARY = 0x2, CLOSE = 0x8, PING = 0x9, PONG = 0xA;
// Distinct bytes, so that a key applied at the wrong offset shows.
constexpr std::uint8_t KEY[4] = {0xA1, 0x5C, 0x07, 0xE3};

// How the payload length is written. The two explicit forms force a longer field than the length
// may need, which is how the non-canonical frames are made.
enum class Form { shortest, len16, len64 };

// A client frame's header announcing `length`; masked unless told otherwise.
Bytes header(std::uint8_t first, std::uint64_t length, Form form = Form::shortest, bool masked = true) {
    // Resolves shortest to the real form: 125 stays in the first length byte, 126 to 65535 take
    // the 16-bit field, and anything larger the 64-bit one.
    if (form == Form::shortest) form = length < 126 ? Form::shortest : length <= 0xFFFF ? Form::len16 : Form::len64;
    const std::uint8_t mask_bit = masked ? 0x80 : 0x00;
    Bytes h{first};
    if (form == Form::shortest) {
        // Here length is below 126, so it fits beside the mask bit: a masked length of 5 gives
        // 0x85.
        h.push_back(static_cast<std::uint8_t>(mask_bit | length));
    } else if (form == Form::len16) {
        h.push_back(mask_bit | 126);
        // High byte first: a length of 300 is 0x012C and goes out as 0x01, 0x2C.
        h.push_back(static_cast<std::uint8_t>(length >> 8));
        h.push_back(static_cast<std::uint8_t>(length));
    } else {
        h.push_back(mask_bit | 127);
        // Eight bytes, highest first, the cast keeping the low byte of each shift. 65536 comes out
        // as five zero bytes, then 1, 0, 0.
        for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    // The key sits between length and payload, so masked headers take 2 + 4 = 6, 4 + 4 = 8 or 10 +
    // 4 = 14 bytes. Several tests below rely on these sizes.
    if (masked) h.insert(h.end(), KEY, KEY + 4);
    return h;
}

Bytes frame(std::uint8_t first, std::string_view payload, Form form = Form::shortest, bool masked = true) {
    Bytes f = header(first, payload.size(), form, masked);
    // The key index starts again at 0 in each frame, also in continuation fragments. Without a
    // mask the byte is XORed with 0 and stays as it is.
    for (std::size_t i = 0; i < payload.size(); ++i)
        f.push_back(static_cast<std::uint8_t>(payload[i]) ^ (masked ? KEY[i % 4] : 0));
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::string close_body(std::uint16_t code, std::string_view reason = "") {
    // The status code goes first, high byte leading: 1000 is 0x03E8 and gives the bytes 03 E8. The
    // reason follows with no terminator.
    std::string body{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return body.append(reason);
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // The step of 31 is odd, so the values repeat only after 256 bytes: 7, 38, 69 and so on. A
    // byte lost, doubled or shifted therefore changes the comparison. The pattern of a shorter
    // length is a prefix of that of a longer one.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
    return s;
}

// What came out of the reader, copied so it outlives the buffers.
struct Seen {
    Kind kind;
    std::string payload;
    std::uint16_t code = close_code::none;
    std::string error;
    Event::Limit limit = Event::Limit::none;
    std::uint64_t announced = 0;
    // Compares all six fields, so an unexpected code, error text or limit fails a case even when
    // kind and payload match.
    bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print events when a comparison
// fails.
void PrintTo(const Seen& s, std::ostream* os) {
    // Indexed by the numeric value of Kind, so the order here has to follow the enum's.
    static constexpr const char* names[] = {"need_more", "text", "binary", "ping", "pong", "close", "fail"};
    *os << names[static_cast<int>(s.kind)] << "(";
    // Reading the bytes as unsigned char keeps those from 0x80 up positive: 0xE2 prints as \xe2
    // and not as a sign-extended number.
    for (unsigned char c : s.payload) {
        if (c >= 0x20 && c < 0x7F) *os << c;
        else *os << "\\x" << std::hex << int{c} << std::dec;
    }
    *os << ")";
    // A close prints its code even when that is 0, so a close without a status can still be told
    // apart in the output.
    if (s.code != 0 || s.kind == Kind::close) *os << " code " << s.code;
    if (!s.error.empty()) *os << " '" << s.error << "'";
    if (s.limit != Event::Limit::none) *os << " limit " << static_cast<int>(s.limit) << " at " << s.announced;
}

// These helpers build expected events. Fields they leave out keep their defaults, so a message
// event is expected to carry no error, no limit and nothing announced.
Seen text(std::string_view s) { return {Kind::text, std::string(s), close_code::none, ""}; }
Seen binary(std::string_view s) { return {Kind::binary, std::string(s), close_code::none, ""}; }
Seen ping(std::string_view s) { return {Kind::ping, std::string(s), close_code::none, ""}; }
Seen pong(std::string_view s) { return {Kind::pong, std::string(s), close_code::none, ""}; }
Seen closed(std::uint16_t code, std::string_view reason = "") { return {Kind::close, std::string(reason), code, ""}; }
// Expects limit none and announced 0, so a failure caused by a size or text limit does not match
// it; those are written with refused.
Seen failed(std::uint16_t code, std::string_view error) { return {Kind::fail, "", code, std::string(error)}; }
// Refused by a limit of ReaderLimits, `announced` bytes into the message.
Seen refused(std::uint16_t code, std::string_view error, Event::Limit limit, std::uint64_t announced) {
    return {Kind::fail, "", code, std::string(error), limit, announced};
}

Seen seen(const Event& e) {
    // An event's payload is a view into the read buffer or into the reader's own storage, and the
    // error is viewed the same way, so both are copied here.
    return {e.kind,        std::string(reinterpret_cast<const char*>(e.payload.data()), e.payload.size()),
            e.code,        std::string(e.error),
            e.limit,       e.announced};
}

// Feeds `stream` cut before each offset in `cuts`, each piece in a buffer
// of its own, and returns the events. Along the way: need_more only once a
// piece is used up; no storage held while at rest; after close or fail the
// same event again without any byte taken.
std::vector<Seen> feed(const Bytes& stream, const std::vector<std::size_t>& cuts, ReaderLimits limits) {
    FrameReader reader(limits);
    std::vector<Seen> events;
    std::size_t begin = 0;
    // One more round than there are cuts: the last piece runs to the end of the stream. The cuts
    // have to be ascending and within the stream; a 10-byte stream with the cut 3 gives bytes 0 to
    // 2 and 3 to 9.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
        // Each piece is destroyed before the next one is fed, so a message that spans pieces can
        // come out right only if the reader has copied the earlier part.
        Bytes piece(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.begin() + static_cast<std::ptrdiff_t>(end));
        begin = end;
        // The span is writable because the reader unmasks in place, and next shortens it from the
        // front by the bytes it takes.
        std::span<std::uint8_t> input(piece);
        // Each event takes at least one byte of the piece.
        for (std::size_t calls = 0;; ++calls) {
            // A piece of n bytes can yield at most n events and then need_more. Going past that
            // means the reader returns events without taking input, and the loop would never end.
            if (calls > piece.size()) {
                ADD_FAILURE() << "no progress";
                return events;
            }
            const Event e = reader.next(input);
            if (e.kind == Kind::need_more) {
                EXPECT_TRUE(input.empty());
                // Storage is allowed in the middle of a message, where the gathered part has to be
                // kept.
                if (reader.at_rest()) {
                    EXPECT_EQ(reader.held_bytes(), 0u);
                }
                break;
            }
            events.push_back(seen(e));
            if (e.kind == Kind::close || e.kind == Kind::fail) {
                const std::size_t left = input.size();
                // Close and fail are final: asking again repeats the event, and the size check
                // below shows that the input left over stays unread.
                EXPECT_EQ(seen(reader.next(input)), events.back());
                EXPECT_EQ(input.size(), left);
                EXPECT_EQ(reader.held_bytes(), 0u);
                // Ends the whole feed, later cuts included, so a case expects nothing from the
                // bytes behind a close or a failure.
                return events;
            }
        }
    }
    return events;
}

// One row of the tables: the bytes, the exact events they must give in order, and the limits of
// the reader. Rows that name no limits use the defaults of ReaderLimits.
struct StreamCase {
    std::string name;
    Bytes stream;
    std::vector<Seen> events;
    ReaderLimits limits{};
};

// Lets GoogleTest show a parameter by its name instead of dumping the bytes of the object.
std::ostream& operator<<(std::ostream& os, const StreamCase& c) { return os << c.name; }

// At most 16 payload bytes per frame and 40 per message, small enough to try the exact limit and
// one byte past it.
const ReaderLimits SMALL{16, 40};

// Every case is read whole, cut in two at each offset, and byte by byte:
// the events must not depend on where the reads end.
class Streams : public testing::TestWithParam<StreamCase> {};

TEST_P(Streams, SameEventsWhereverTheReadsEnd) {
    const auto& c = GetParam();
    EXPECT_EQ(feed(c.stream, {}, c.limits), c.events) << "whole";
    // Runs from 1 to size - 1, so neither piece is empty. A new reader is made for each cut, and
    // the assertion stops at the first cut that changes the events.
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut)
        ASSERT_EQ(feed(c.stream, {cut}, c.limits), c.events) << "cut at " << cut;
    // The guard keeps size - 1 from wrapping around for an empty stream. A 4-byte stream gives the
    // cuts 1, 2, 3 and so four reads of one byte.
    std::vector<std::size_t> every(c.stream.size() > 0 ? c.stream.size() - 1 : 0);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i + 1;
    EXPECT_EQ(feed(c.stream, every, c.limits), c.events) << "byte by byte";
}

// One character in three UTF-8 bytes, so cuts and fragment borders can fall inside it.
const std::string EURO = "\xE2\x82\xAC";

// Streams that must be accepted. A control frame between fragments comes out before the message it
// interrupts, and a close drops a message still being gathered. The fragments of 5, 13 and 19
// bytes end off a multiple of four, so a key phase carried over from one fragment to the next
// would show. The longest close reason is 123 bytes, since 2 bytes of code bring it to the 125 a
// control frame may hold. With the small limits, 16 + 16 + 8 reaches exactly 40.
INSTANTIATE_TEST_SUITE_P(
    Valid, Streams,
    testing::Values(
        StreamCase{"Text", frame(FIN | TEXT, "hello " + EURO), {text("hello " + EURO)}},
        StreamCase{"Binary", frame(FIN | BINARY, {"\x00\xFF\x10", 3}), {binary({"\x00\xFF\x10", 3})}},
        StreamCase{"EmptyMessages", cat({frame(FIN | TEXT, ""), frame(FIN | BINARY, "")}), {text(""), binary("")}},
        // Payload lengths around the word size, so the unmasking tail and key phase show.
        StreamCase{"UnmaskEveryTailLength",
                   cat({frame(FIN | BINARY, pattern(1)), frame(FIN | BINARY, pattern(7)), frame(FIN | BINARY, pattern(8)),
                        frame(FIN | BINARY, pattern(9)), frame(FIN | BINARY, pattern(23))}),
                   {binary(pattern(1)), binary(pattern(7)), binary(pattern(8)), binary(pattern(9)),
                    binary(pattern(23))}},
        StreamCase{"Fragments",
                   cat({frame(BINARY, pattern(37).substr(0, 5)), frame(CONT, pattern(37).substr(5, 13)),
                        frame(FIN | CONT, pattern(37).substr(18))}),
                   {binary(pattern(37))}},
        StreamCase{"EmptyFragments", cat({frame(TEXT, ""), frame(CONT, "ab"), frame(CONT, ""), frame(FIN | CONT, "")}),
                   {text("ab")}},
        StreamCase{"ControlBetweenFragments",
                   cat({frame(TEXT, "he"), frame(FIN | PING, "p1"), frame(CONT, "l"), frame(FIN | PONG, ""),
                        frame(FIN | CONT, "lo"), frame(FIN | BINARY, "next")}),
                   {ping("p1"), pong(""), text("hello"), binary("next")}},
        StreamCase{"Utf8CutBetweenFragments", cat({frame(TEXT, "a\xE2"), frame(CONT, "\x82"), frame(FIN | CONT, "\xAC")}),
                   {text("a" + EURO)}},
        StreamCase{"Utf8Edges", frame(FIN | TEXT, "\x7F\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"),
                   {text("\x7F\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF")}},
        StreamCase{"PingLargest", frame(FIN | PING, pattern(125)), {ping(pattern(125))}},
        StreamCase{"CloseWithoutStatus", cat({frame(FIN | CLOSE, ""), frame(FIN | TEXT, "after")}),
                   {closed(close_code::none)}},
        StreamCase{"CloseWithReason", frame(FIN | CLOSE, close_body(1000, "bye " + EURO)), {closed(1000, "bye " + EURO)}},
        StreamCase{"CloseLongestReason", frame(FIN | CLOSE, close_body(4999, std::string(123, 'r'))),
                   {closed(4999, std::string(123, 'r'))}},
        StreamCase{"CloseEndsFragmentedMessage", cat({frame(BINARY, "part"), frame(FIN | CLOSE, close_body(1001))}),
                   {closed(1001)}},
        StreamCase{"Len16At126", frame(FIN | BINARY, pattern(126)), {binary(pattern(126))}},
        StreamCase{"FrameAtLimit", frame(FIN | BINARY, pattern(16)), {binary(pattern(16))}, SMALL},
        StreamCase{"MessageAtLimit",
                   cat({frame(BINARY, pattern(16)), frame(CONT, pattern(16)), frame(FIN | CONT, pattern(8))}),
                   {binary(pattern(16) + pattern(16) + pattern(8))},
                   SMALL}),
    [](const auto& info) { return info.param.name; });

// Status codes on both sides of the accepted ranges: 2999 fails and 3000 passes, while 5000 fails
// and 4999 passed in the table above. A code the reader refuses, or a body of one byte, which
// cannot hold a code, ends with 1002. A reason that is not complete, valid UTF-8 ends with 1007.
INSTANTIATE_TEST_SUITE_P(
    Closes, Streams,
    testing::Values(StreamCase{"Code1003", frame(FIN | CLOSE, close_body(1003)), {closed(1003)}},
                    StreamCase{"Code1007", frame(FIN | CLOSE, close_body(1007)), {closed(1007)}},
                    StreamCase{"Code1014", frame(FIN | CLOSE, close_body(1014)), {closed(1014)}},
                    StreamCase{"Code3000", frame(FIN | CLOSE, close_body(3000)), {closed(3000)}},
                    StreamCase{"Code999", frame(FIN | CLOSE, close_body(999)),
                               {failed(1002, "The WebSocket close frame reason code was invalid")}},
                    StreamCase{"Code1004", frame(FIN | CLOSE, close_body(1004)),
                               {failed(1002, "The WebSocket close frame reason code was invalid")}},
                    StreamCase{"Code1005", frame(FIN | CLOSE, close_body(1005)),
                               {failed(1002, "The WebSocket close frame reason code was invalid")}},
                    StreamCase{"Code1006", frame(FIN | CLOSE, close_body(1006)),
                               {failed(1002, "The WebSocket close frame reason code was invalid")}},
                    StreamCase{"Code1015", frame(FIN | CLOSE, close_body(1015)),
                               {failed(1002, "The WebSocket close frame reason code was invalid")}},
                    StreamCase{"Code2999", frame(FIN | CLOSE, close_body(2999)),
                               {failed(1002, "The WebSocket close frame reason code was invalid")}},
                    StreamCase{"Code5000", frame(FIN | CLOSE, close_body(5000)),
                               {failed(1002, "The WebSocket close frame reason code was invalid")}},
                    StreamCase{"OneByte", frame(FIN | CLOSE, "\x03"),
                               {failed(1002, "The WebSocket close frame payload size was invalid")}},
                    StreamCase{"ReasonNotUtf8", frame(FIN | CLOSE, close_body(1000, "ok\xC0\xAF")),
                               {failed(1007, "The WebSocket close frame payload was not valid utf8")}},
                    StreamCase{"ReasonCutUtf8", frame(FIN | CLOSE, close_body(1000, "\xE2\x82")),
                               {failed(1007, "The WebSocket close frame payload was not valid utf8")}}),
    [](const auto& info) { return info.param.name; });

// The error texts are compared in full with what the event carries, so a change of wording in the
// reader has to be made here as well.
const std::string UNMASKED = "The WebSocket frame was unmasked";
const std::string RESERVED = "The WebSocket frame contained illegal reserved bits";
const std::string OPCODE = "The WebSocket frame contained an illegal opcode";
// For a length that would fit a shorter form, such as 125 in the 16-bit field or 65535 in the
// 64-bit one, and for a 64-bit length with its top bit set.
const std::string NOT_CANONICAL = "The WebSocket frame size was not canonical";
// A control frame has to use the 7-bit length. 126 is refused from the header alone, and a 32-byte
// close written with the 16-bit form gets this error, not the one about canonical sizes.
const std::string CONTROL_SIZE = "The WebSocket control frame size was invalid";
const std::string CONTROL_FRAGMENTED = "The WebSocket control frame was fragmented";
// This and the next are two sides of one rule: a continuation needs an open message, and a new
// data frame needs none. A ping in between does not close the open message.
const std::string CONTINUATION = "The WebSocket continuation frame was unexpected";
const std::string DATA_FRAME = "The WebSocket data frame was unexpected";
const std::string FRAME_LIMIT = "The WebSocket frame exceeded the locally configured limit";
// Judged on the running total: fragments of 16 and 16 bytes and a header for 9 more announce 41
// against a limit of 40.
const std::string MESSAGE_LIMIT = "The WebSocket message exceeded the locally configured limit";
// Text is checked as it arrives. ED A0 cannot become valid whatever follows, so it fails at once,
// while a character merely cut short, such as E2 82, fails only when the final fragment leaves it
// incomplete.
const std::string BAD_UTF8 = "The WebSocket frame payload was not valid utf8";

// Each bad frame follows a good message, which must still come out first.
INSTANTIATE_TEST_SUITE_P(
    Invalid, Streams,
    testing::Values(
        StreamCase{"Unmasked", cat({frame(FIN | TEXT, "ok"), frame(FIN | TEXT, "x", Form::shortest, false)}),
                   {text("ok"), failed(1002, UNMASKED)}},
        StreamCase{"UnmaskedPing", frame(FIN | PING, "", Form::shortest, false), {failed(1002, UNMASKED)}},
        StreamCase{"Rsv1", cat({frame(FIN | TEXT, "ok"), frame(FIN | 0x40 | TEXT, "x")}), {text("ok"), failed(1002, RESERVED)}},
        StreamCase{"Rsv2", frame(FIN | 0x20 | BINARY, "x"), {failed(1002, RESERVED)}},
        StreamCase{"Rsv3OnPing", frame(FIN | 0x10 | PING, ""), {failed(1002, RESERVED)}},
        StreamCase{"Opcode3", cat({frame(FIN | TEXT, "ok"), frame(FIN | 0x3, "")}), {text("ok"), failed(1002, OPCODE)}},
        StreamCase{"Opcode7", frame(FIN | 0x7, ""), {failed(1002, OPCODE)}},
        StreamCase{"OpcodeB", frame(FIN | 0xB, ""), {failed(1002, OPCODE)}},
        StreamCase{"OpcodeF", frame(FIN | 0xF, ""), {failed(1002, OPCODE)}},
        StreamCase{"Len16For125", cat({frame(FIN | TEXT, "ok"), frame(FIN | BINARY, pattern(125), Form::len16)}),
                   {text("ok"), failed(1002, NOT_CANONICAL)}},
        StreamCase{"Len64For65535", header(FIN | BINARY, 65535, Form::len64), {failed(1002, NOT_CANONICAL)}},
        StreamCase{"Len64TopBit", header(FIN | BINARY, 0x8000000000000000ULL), {failed(1002, NOT_CANONICAL)}},
        StreamCase{"Ping126", header(FIN | PING, 126), {failed(1002, CONTROL_SIZE)}},
        StreamCase{"CloseLen16For32", frame(FIN | CLOSE, close_body(1000, pattern(30)), Form::len16),
                   {failed(1002, CONTROL_SIZE)}},
        StreamCase{"CloseNotFinal", frame(CLOSE, close_body(1000)), {failed(1002, CONTROL_FRAGMENTED)}},
        StreamCase{"ContinuationFirst", cat({frame(FIN | TEXT, "ok"), frame(FIN | CONT, "x")}),
                   {text("ok"), failed(1002, CONTINUATION)}},
        StreamCase{"TextInsideMessage", cat({frame(BINARY, "a"), frame(FIN | PING, ""), frame(FIN | TEXT, "b")}),
                   {ping(""), failed(1002, DATA_FRAME)}},
        StreamCase{"Utf8Invalid", frame(FIN | TEXT, "ok\xFF"), {failed(1007, BAD_UTF8)}},
        StreamCase{"Utf8Overlong", frame(FIN | TEXT, "\xC0\xAF"), {failed(1007, BAD_UTF8)}},
        StreamCase{"Utf8Surrogate", frame(FIN | TEXT, "\xED\xA0\x80"), {failed(1007, BAD_UTF8)}},
        StreamCase{"Utf8PastMax", frame(FIN | TEXT, "\xF4\x90\x80\x80"), {failed(1007, BAD_UTF8)}},
        StreamCase{"Utf8CutAtEnd", frame(FIN | TEXT, "ab\xE2\x82"), {failed(1007, BAD_UTF8)}},
        StreamCase{"Utf8CutAtFragmentedEnd", cat({frame(TEXT, "ab\xE2\x82"), frame(FIN | CONT, "")}),
                   {failed(1007, BAD_UTF8)}},
        // Refused at the first fragment: the ping behind it never comes out.
        StreamCase{"Utf8FailsFast", cat({frame(TEXT, "ab\xED\xA0"), frame(FIN | PING, "")}), {failed(1007, BAD_UTF8)}},
        StreamCase{"FrameOverLimit", cat({frame(FIN | BINARY, "ok"), header(FIN | BINARY, 17)}),
                   {binary("ok"), refused(1009, FRAME_LIMIT, Event::Limit::size, 17)},
                   SMALL},
        StreamCase{"MessageOverLimit",
                   cat({frame(BINARY, pattern(16)), frame(CONT, pattern(16)), header(FIN | CONT, 9)}),
                   {refused(1009, MESSAGE_LIMIT, Event::Limit::size, 41)},
                   SMALL},
        // Protocol errors are judged before sizes.
        StreamCase{"ContinuationOverLimit", header(FIN | CONT, 17), {failed(1002, CONTINUATION)}, SMALL}),
    [](const auto& info) { return info.param.name; });

// A relaying connection's limits: one datagram frame (4,098 bytes) per
// message, no text. Whatever cannot pass is refused at the header that
// shows it, so the stream ends there: nothing of the payload is needed.
const ReaderLimits DATAGRAM{4098, 4098, false};
// Goes with code 1003 and is decided by the opcode, so even a first text fragment of length 0 is
// refused.
const std::string TEXT_REFUSED = "The WebSocket text message was not accepted";

// 4000 + 98 fills the limit of 4098 exactly, and the ping in between does not count towards it;
// one byte more announces 4099 and fails. When a single fragment is itself over the frame limit,
// that error is reported, though the number given is still the total: 10 + 5000 = 5010.
INSTANTIATE_TEST_SUITE_P(
    DatagramLimits, Streams,
    testing::Values(
        StreamCase{"BinaryAtLimit", frame(FIN | BINARY, pattern(4098)), {binary(pattern(4098))}, DATAGRAM},
        StreamCase{"FragmentsAtLimit",
                   cat({frame(BINARY, pattern(4000)), frame(FIN | PING, "p"), frame(FIN | CONT, pattern(98))}),
                   {ping("p"), binary(pattern(4000) + pattern(98))},
                   DATAGRAM},
        StreamCase{"TextHeaderAlone", cat({frame(FIN | BINARY, "ok"), header(FIN | TEXT, 3)}),
                   {binary("ok"), refused(1003, TEXT_REFUSED, Event::Limit::text, 3)},
                   DATAGRAM},
        StreamCase{"TextFirstFragmentHeader", header(TEXT, 0), {refused(1003, TEXT_REFUSED, Event::Limit::text, 0)},
                   DATAGRAM},
        // Broken framing is still a protocol error first.
        StreamCase{"TextInsideBinary", cat({frame(BINARY, "a"), header(FIN | TEXT, 1)}), {failed(1002, DATA_FRAME)},
                   DATAGRAM},
        StreamCase{"FrameHeaderJustOver", header(FIN | BINARY, 4099),
                   {refused(1009, FRAME_LIMIT, Event::Limit::size, 4099)},
                   DATAGRAM},
        StreamCase{"FrameHeaderOf16MiB", header(FIN | BINARY, 16 << 20),
                   {refused(1009, FRAME_LIMIT, Event::Limit::size, 16 << 20)},
                   DATAGRAM},
        StreamCase{"FragmentHeaderPassingTheMessageLimit",
                   cat({frame(BINARY, pattern(4000)), frame(CONT, pattern(98)), header(FIN | CONT, 1)}),
                   {refused(1009, MESSAGE_LIMIT, Event::Limit::size, 4099)},
                   DATAGRAM},
        // The running length, not the fragment's own, tells how far over it is.
        StreamCase{"FragmentOverTheFrameLimit", cat({frame(BINARY, pattern(10)), header(FIN | CONT, 5000)}),
                   {refused(1009, FRAME_LIMIT, Event::Limit::size, 5010)},
                   DATAGRAM}),
    [](const auto& info) { return info.param.name; });

// The first message under the WebSocket layer's own limits, the rest under
// tighter ones, from the next header on.
TEST(FrameReader, LimitsChangeBetweenMessages) {
    Bytes read = cat({frame(FIN | TEXT, std::string(5000, 'h')), frame(FIN | BINARY, "d"),
                      header(FIN | TEXT, 2)});
    std::span<std::uint8_t> input(read);
    // Starts with the default limits, under which the 5000-byte text passes although it is longer
    // than the 4098 set below.
    FrameReader reader;
    EXPECT_EQ(reader.next(input).kind, Kind::text);
    // The following frames are already in the same read but not yet parsed, so the new limits have
    // to apply to bytes that arrived before this call.
    reader.set_message_limits(4098, 4098, false);
    EXPECT_EQ(seen(reader.next(input)), binary("d"));
    // Only a header announcing 2 bytes is present, and that is enough for the refusal.
    EXPECT_EQ(seen(reader.next(input)), refused(1003, TEXT_REFUSED, Event::Limit::text, 2));
}

// Lengths at the edges of the 7-, 16- and 64-bit forms: whole (handed out in
// place), cut inside the header and inside the payload, and byte by byte.
class LengthForms : public testing::TestWithParam<std::size_t> {};

TEST_P(LengthForms, RoundTrip) {
    const std::size_t length = GetParam();
    const std::string payload = pattern(length);
    const Bytes stream = frame(FIN | BINARY, payload);
    const std::size_t header_size = stream.size() - length;
    // Confirms that the builder chose the intended length form: 6, 8 or 14 bytes of masked header.
    EXPECT_EQ(header_size, length < 126 ? 6u : length <= 0xFFFF ? 8u : 14u);

    // A copy, because the reader unmasks in place and the untouched stream is needed again for the
    // cut reads.
    Bytes whole = stream;
    std::span<std::uint8_t> input(whole);
    FrameReader reader;
    const Event e = reader.next(input);
    ASSERT_EQ(e.kind, Kind::binary);
    // Equal addresses show that the payload was unmasked where it lay and not copied out.
    EXPECT_EQ(e.payload.data(), whole.data() + header_size);
    EXPECT_EQ(seen(e), binary(payload));
    EXPECT_EQ(reader.held_bytes(), 0u);

    // Covers all offsets in the header and up to nine bytes into the payload, more than one 8-byte
    // word.
    for (std::size_t cut = 1; cut <= header_size + 9; ++cut)
        ASSERT_EQ(feed(stream, {cut}, {}), std::vector<Seen>{binary(payload)}) << "cut at " << cut;
    std::vector<std::size_t> every(stream.size() - 1);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i + 1;
    EXPECT_EQ(feed(stream, every, {}), std::vector<Seen>{binary(payload)});
}

// 125 and 126 lie on either side of the step from the 7-bit to the 16-bit form, 65535 and 65536 on
// either side of the step to the 64-bit one.
INSTANTIATE_TEST_SUITE_P(Edges, LengthForms, testing::Values(125, 126, 65535, 65536),
                         [](const auto& info) { return "Length" + std::to_string(info.param); });

TEST(FrameReader, WholeMessagesAreViewsIntoTheBuffer) {
    const Bytes first = frame(FIN | TEXT, "first"), second = frame(FIN | PING, "p"), third = frame(FIN | BINARY, pattern(300));
    Bytes buffer = cat({first, second, third});
    std::span<std::uint8_t> input(buffer);
    FrameReader reader;
    // Where each payload must start: behind a 6-byte header for the two short frames, and behind 8
    // bytes for the 300-byte one, which needs the 16-bit length.
    const std::uint8_t* const expected[] = {buffer.data() + 6, buffer.data() + first.size() + 6,
                                            buffer.data() + first.size() + second.size() + 8};
    for (const std::uint8_t* at : expected) {
        const Event e = reader.next(input);
        ASSERT_NE(e.kind, Kind::need_more);
        EXPECT_EQ(e.payload.data(), at);
        EXPECT_EQ(reader.held_bytes(), 0u);
    }
    EXPECT_TRUE(input.empty());
    // With the input used up, a further call is allowed and just asks for more.
    EXPECT_EQ(reader.next(input).kind, Kind::need_more);
}

TEST(FrameReader, GatheredMessageIsReleasedAtTheNextCall) {
    struct Case {
        const char* name;
        std::vector<Bytes> reads;  // the message ends in the last read
    };
    // 208 bytes in all, an 8-byte header and 200 of payload, so the cut at 50 leaves 42 payload
    // bytes in the first read.
    const Bytes spanning = frame(FIN | BINARY, pattern(200));
    const Case cases[] = {
        {"frame cut by a read", {Bytes(spanning.begin(), spanning.begin() + 50), Bytes(spanning.begin() + 50, spanning.end())}},
        {"fragments in one read", {cat({frame(BINARY, pattern(200).substr(0, 90)), frame(FIN | CONT, pattern(200).substr(90))})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        // The reads are copied because the reader writes to them, and they outlive the loop so
        // that the payload's address can be compared with each of them.
        std::vector<Bytes> reads = c.reads;
        Event e;
        for (auto& read : reads) {
            std::span<std::uint8_t> input(read);
            e = reader.next(input);
            if (e.kind != Kind::need_more) {
                EXPECT_TRUE(input.empty());
                break;
            }
            // Reached only when a read ended inside the message.
            EXPECT_FALSE(reader.at_rest());
        }
        ASSERT_EQ(e.kind, Kind::binary);
        EXPECT_EQ(seen(e).payload, pattern(200));
        for (const auto& read : reads)  // gathered, so not in any read buffer
            EXPECT_FALSE(e.payload.data() >= read.data() && e.payload.data() < read.data() + read.size());
        // The storage is still held because the event's payload points into it. at_rest is true
        // all the same: it tells whether a message is open, not whether memory is held.
        EXPECT_GE(reader.held_bytes(), 200u);
        EXPECT_TRUE(reader.at_rest());

        // An empty read is enough to release the storage. From that call on, the payload in e must
        // not be read any more.
        std::span<std::uint8_t> none;
        EXPECT_EQ(reader.next(none).kind, Kind::need_more);
        EXPECT_EQ(reader.held_bytes(), 0u);
    }
}

TEST(FrameReader, StorageGrowsOnlyWithArrivingBytes) {
    // The real limits: a header alone announcing the largest frame is taken,
    // one byte more is refused before any payload.
    for (const std::uint64_t announced : {std::uint64_t{MAX_FRAME_PAYLOAD}, std::uint64_t{MAX_FRAME_PAYLOAD} + 1}) {
        SCOPED_TRACE(announced);
        Bytes read = header(FIN | BINARY, announced);
        // A few payload bytes behind the header, to show below whether they were taken.
        read.insert(read.end(), 10, 0x55);
        std::span<std::uint8_t> input(read);
        FrameReader reader;
        const Event e = reader.next(input);
        if (announced > MAX_FRAME_PAYLOAD) {
            EXPECT_EQ(seen(e), refused(1009, FRAME_LIMIT, Event::Limit::size, announced));
            // All ten are still there, so only the header was consumed before the refusal.
            EXPECT_EQ(input.size(), 10u);
            continue;
        }
        EXPECT_EQ(e.kind, Kind::need_more);
        EXPECT_FALSE(reader.at_rest());
        EXPECT_GE(reader.held_bytes(), 10u);
        // The storage follows the ten bytes that arrived, not the length the header announced.
        EXPECT_LT(reader.held_bytes(), 4096u);
    }
}

TEST(FrameReader, AtRestOnlyBetweenMessages) {
    const Bytes first = frame(FIN | TEXT, "one");
    const Bytes second = cat({frame(BINARY, "t"), frame(FIN | PING, ""), frame(FIN | CONT, "wo")});
    const Bytes stream = cat({first, second});
    // Each round gives a fresh reader only the first end bytes of the stream.
    for (std::size_t end = 0; end <= stream.size(); ++end) {
        FrameReader reader;
        Bytes read(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(end));
        std::span<std::uint8_t> input(read);
        // The calls happen in the condition, which drains events until the reader asks for more;
        // the count keeps the loop finite.
        for (std::size_t calls = 0; calls <= read.size() && reader.next(input).kind != Kind::need_more; ++calls) {
        }
        // The first message takes 6 + 3 = 9 bytes and the second 7 + 6 + 8 = 21, so the reader is
        // at rest after 0, 9 and 30 bytes. After 22 bytes the ping is complete, but the binary
        // message around it is still open.
        const bool boundary = end == 0 || end == first.size() || end == stream.size();
        EXPECT_EQ(reader.at_rest(), boundary) << "after " << end << " bytes";
    }
}

TEST(FrameReader, CloseReasonOutlivesTheBuffer) {
    Bytes read = cat({frame(FIN | CLOSE, close_body(1001, "gone")), frame(FIN | TEXT, "late")});
    std::span<std::uint8_t> input(read);
    FrameReader reader;
    EXPECT_EQ(seen(reader.next(input)), closed(1001, "gone"));
    const std::size_t left = input.size();
    // Wipes the read buffer, so a reason that still pointed into it would come back as zeros in
    // the repeated event.
    std::fill(read.begin(), read.end(), std::uint8_t{0});
    EXPECT_EQ(seen(reader.next(input)), closed(1001, "gone"));
    EXPECT_EQ(input.size(), left);
}

}  // namespace
}  // namespace qm::ws

namespace qm::ws {
namespace {

// Feeds `bytes` in reads of `chunk` bytes; the last event.
Event feed(FrameReader& reader, Bytes& bytes, std::size_t chunk) {
    // Unlike the other feed, this one works on a reader the caller keeps and stops at the first
    // event, leaving later bytes unread. The reads are spans into the caller's buffer, which is
    // unmasked in place, so the same bytes cannot be fed twice.
    Event e;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        // The last read may be shorter: 40 KiB behind an 8-byte header, in reads of 1 KiB, gives
        // 40 full reads and one of 8 bytes.
        std::span<std::uint8_t> input(bytes.data() + at, std::min(chunk, bytes.size() - at));
        e = reader.next(input);
        if (e.kind != Kind::need_more) return e;
    }
    return e;
}

// Readers of one process share the budget: what one holds, another cannot
// take; a refused message fails with 1009 and gives its room back at once.
TEST(FrameReaderBudget, GatheredMessagesShareOneBudget) {
    // Declared before the readers, so it is destroyed after them and is still there when they give
    // their room back.
    InputBudget budget(64 * 1024);
    const ReaderLimits limits{.budget = &budget};
    FrameReader holder(limits), refused(limits), whole(limits);

    // 40 KiB of a 50 KiB message, in reads of 1 KiB.
    Bytes partial = cat({header(FIN | BINARY, 50 * 1024), Bytes(40 * 1024, 0x11)});
    EXPECT_EQ(feed(holder, partial, 1024).kind, Kind::need_more);
    const auto held = budget.used();
    EXPECT_GE(held, 40u * 1024);
    // The announced length is the ceiling: storage does not grow beyond what this message can use.
    EXPECT_LE(held, 50u * 1024);

    Bytes second = cat({header(FIN | BINARY, 40 * 1024), Bytes(30 * 1024, 'a')});
    // The holder has at least 40 of the 64 KiB, which leaves at most 24, and 30 are about to
    // arrive. A budget refusal carries no ReaderLimits limit, hence failed and not refused.
    EXPECT_EQ(seen(feed(refused, second, 1024)), failed(1009, "message too big for the memory budget"));
    // The refused reader still exists, so its share came back with the failure and not with its
    // destruction.
    EXPECT_EQ(budget.used(), held);
    EXPECT_EQ(budget.refusals(), 1u);

    // A message that arrives whole in one read never touches the budget.
    Bytes big = frame(FIN | BINARY, std::string(100 * 1024, 'b'));
    std::span<std::uint8_t> input(big);
    // 100 KiB is more than the entire budget, so this can succeed only without gathering.
    EXPECT_EQ(whole.next(input).kind, Kind::binary);
    EXPECT_EQ(budget.used(), held);

    // The holder's message completes, and its room comes back with the next call.
    Bytes rest(10 * 1024, 0x11);
    // Continues the key where the first 40 KiB of payload left off, since a new read does not
    // restart it within a frame.
    for (std::size_t i = 0; i < rest.size(); ++i) rest[i] ^= KEY[(40 * 1024 + i) % 4];
    EXPECT_EQ(feed(holder, rest, 1024).kind, Kind::binary);
    std::span<std::uint8_t> none;
    // The completed payload still occupied the storage, so the budget returns to zero only after
    // this call.
    EXPECT_EQ(holder.next(none).kind, Kind::need_more);
    EXPECT_EQ(budget.used(), 0u);
}

TEST(FrameReaderBudget, AReaderGoneMidMessageGivesItsRoomBack) {
    InputBudget budget(1 << 20);
    {
        FrameReader reader(ReaderLimits{.budget = &budget});
        // Announces 300 KiB and brings 200, so the reader is in the middle of a message when the
        // scope ends.
        Bytes partial = cat({header(FIN | BINARY, 300 * 1024), Bytes(200 * 1024, 0)});
        EXPECT_EQ(feed(reader, partial, 4096).kind, Kind::need_more);
        EXPECT_GT(budget.used(), 0u);
    }
    // The reader's destructor has run by now, and its room has to be back without a further call
    // to next.
    EXPECT_EQ(budget.used(), 0u);
}

// Near the end of the budget a message still fits when its bytes do, even
// where doubling its storage would not.
TEST(FrameReaderBudget, TheLastRoomIsUsedExactly) {
    InputBudget budget(3000);
    FrameReader reader(ReaderLimits{.budget = &budget});
    // 3008 bytes with the header, so the reads bring the payload to 992, 1992, 2992 and 3000
    // bytes. Doubling a storage of 1992 would ask for 3984, more than the budget has.
    Bytes message = frame(FIN | BINARY, std::string(3000, 'x'));
    const Event e = feed(reader, message, 1000);
    ASSERT_EQ(e.kind, Kind::binary);
    EXPECT_EQ(e.payload.size(), 3000u);
    // Settling for less than double the storage must not be counted as a refusal.
    EXPECT_EQ(budget.refusals(), 0u);
}

// A message in 16-byte fragments, in reads of 4 KiB, whose storage cannot
// double near the end of a 48 KiB budget.
struct Fragmented {
    Bytes stream;
    explicit Fragmented(std::size_t size) {
        for (std::size_t at = 0; at < size; at += 16) {
            // Only the first fragment names the message type; the others are continuations.
            const std::uint8_t first = at == 0 ? BINARY : CONT;
            // FIN goes on the fragment that reaches size, which for 16 bytes or fewer is also the
            // first. Each full fragment takes 6 + 16 = 22 bytes, so 44 KiB becomes 2816 frames.
            stream = cat({stream, frame(at + 16 >= size ? (FIN | first) : first, pattern(size).substr(at, 16))});
        }
    }
};
constexpr std::size_t EDGE_BUDGET = 48 * 1024;

// Each time the storage moves, it grows by a constant factor: doubling while
// the budget allows, an eighth after that, so a message of n bytes is copied
// O(log n) times however close to the budget's end it grows.
TEST(FrameReaderBudget, SmallFragmentsNearTheEndGrowTheStorageGeometrically) {
    constexpr std::size_t size = 44 * 1024;  // past 32 KiB, where doubling no longer fits
    InputBudget budget(EDGE_BUDGET);
    FrameReader reader(ReaderLimits{.budget = &budget});
    Fragmented message(size);
    // The distinct storage sizes in the order they appeared, one entry for each time the storage
    // moved.
    std::vector<std::size_t> capacities;
    Event e;
    for (std::size_t at = 0; at < message.stream.size() && e.kind == Kind::need_more; at += 4096) {
        std::span<std::uint8_t> input(message.stream.data() + at, std::min<std::size_t>(4096, message.stream.size() - at));
        // One fragment at a time, so that every change of the storage shows.
        while (!input.empty() && e.kind == Kind::need_more) {
            // 22 bytes are a header and its 16 payload bytes. 4096 is 186 * 22 + 4, so later
            // pieces can straddle two frames, but none brings more than 16 bytes of payload.
            std::span<std::uint8_t> one = input.first(std::min<std::size_t>(22, input.size()));
            input = input.subspan(one.size());
            e = reader.next(one);
            // Starts from 0, so nothing is recorded until the reader first holds storage, and
            // after that only changes are.
            if (reader.held_bytes() != (capacities.empty() ? 0 : capacities.back()) && e.kind == Kind::need_more)
                capacities.push_back(reader.held_bytes());
        }
    }
    ASSERT_EQ(e.kind, Kind::binary);
    EXPECT_EQ(seen(e).payload, pattern(size));
    // size is 45056, whose bit width is 16, so at most 32 moves are allowed for 2816 fragments.
    EXPECT_LE(capacities.size(), 2u * std::bit_width(size)) << "storage moved once per fragment near the end";
    for (std::size_t i = 1; i < capacities.size(); ++i)
        ASSERT_GE(capacities[i], capacities[i - 1] + capacities[i - 1] / 8) << "step " << i;
    // Shows that the storage did pass the point where doubling stops, without which the growth
    // check would prove nothing about the range near the end.
    EXPECT_GT(capacities.back(), 32u * 1024);
    EXPECT_LE(budget.used(), EDGE_BUDGET);
}

// The price of that: a message whose storage cannot grow by an eighth is
// refused, even where its bytes alone would still fit.
TEST(FrameReaderBudget, StorageThatCannotGrowByAnEighthIsRefused) {
    InputBudget budget(EDGE_BUDGET);
    FrameReader reader(ReaderLimits{.budget = &budget});
    // Growing by an eighth from 32,768 gives 36,864, then 41,472, then 46,656, and the next step
    // passes the budget of 49,152. The message itself is 48,128 bytes.
    Fragmented message(47 * 1024);  // 46,656 bytes of storage, then 52,488 would be needed
    EXPECT_EQ(seen(feed(reader, message.stream, 4096)), failed(1009, "message too big for the memory budget"));
    // Checked while the reader is still alive: the failed message's storage is released by the
    // failure itself.
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.refusals(), 1u);
}

}  // namespace
}  // namespace qm::ws
