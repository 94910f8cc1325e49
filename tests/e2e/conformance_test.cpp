// The WebSocket layer against hand-built client frames, one row per case, in
// the spirit of the well-known conformance suites: framing, pings and pongs,
// reserved bits, opcodes, fragmentation, UTF-8, close handling and limits.
// Each row either keeps the connection alive (checked by relaying one more
// datagram) or ends it with the expected close and closing line.
#include "raw_client.hpp"
#include "test_certificate.hpp"

#include <gtest/gtest.h>

namespace e2e {
namespace {

using Bytes = std::function<std::string(const UdpServer&)>;

// One conformance row: what the client sends and everything the bridge must do in return. The
// fields are read by the single test body below, so a row that sets only name and bytes expects no
// frames and a connection that goes on relaying.
struct Case {
    std::string name;
    // When false, the test performs no handshake of its own, so bytes are the first thing the
    // bridge receives after the WebSocket opens.
    bool relaying = true;  // handshake done first
    // A function rather than a string because the frames carry the server's port, which is known
    // only once the test has started its UdpServer.
    Bytes bytes;
    // Frames the bridge must send, in order, before anything else happens.
    std::function<std::vector<ServerFrame>(const UdpServer&)> frames = [](const UdpServer&) {
        // With no frames expected, the test goes straight on to the probe or to the ending.
        return std::vector<ServerFrame>{};
    };
    // False makes the test relay a probe at the end. The fields below are read only when this is
    // true.
    bool ends = false;
    // Left empty on an ending row, the test reads no close frame and goes directly to the
    // end-of-stream check.
    std::optional<std::uint16_t> close_code = {};  // the bridge's close, when it ends with one
    // Compared even when empty, so the default demands a close payload of just the two code bytes.
    std::string close_reason = {};                 // and the reason it gives
    std::string closing = {};                      // the closing line, after "[peer] "; may name "{peer}"
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Failures then show the row's name instead of a dump of the object.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// FIN is ORed with an opcode to form a frame's first byte. Leaving it out starts or continues a
// fragmented message; FIN alone, with opcode 0x0, is the final continuation.
constexpr std::uint8_t FIN = 0x80;
constexpr std::uint8_t TEXT = 0x1, BINARY = 0x2, CLOSE = 0x8, PING = 0x9, PONG = 0xA;

// Wraps a payload as a datagram frame for the server's login port. The port takes two bytes in
// front, so a payload of n bytes makes a message of n + 2.
std::string to_login(const UdpServer& s, const std::string& payload) { return frame_of(s.login_port(), payload); }

// The server echoes each datagram and the bridge frames it with the same port, so the expected
// frame equals the one sent.
ServerFrame echo(const UdpServer& s, const std::string& payload) { return {BINARY, to_login(s, payload)}; }

// Fails the connection: a close with `code`, then the closing line naming `error`.
Case fails(std::string name, Bytes bytes, std::uint16_t code, const std::string& error, bool relaying = true) {
    // Only the first three members are given; the rest keep their defaults, so close_reason stays
    // empty and a close carrying any reason fails the row.
    Case c{std::move(name), relaying, std::move(bytes)};
    c.ends = true;
    c.close_code = code;
    // The wording depends on the phase: a relaying connection names its peer inside the line,
    // while one still in the handshake does not.
    c.closing = relaying ? "connection ended: {peer} ws read: " + error
                         : "connection ended: ws read during handshake: " + error;
    return c;
}

// Ends a relaying connection for a message that cannot be a datagram frame:
// a close with `code` and `reason`, then the closing line `error`.
Case refuses(std::string name, Bytes bytes, std::uint16_t code, std::string reason, const std::string& error) {
    // Unlike fails, this requires a reason in the close, and its closing line has no "ws read: "
    // part, because the frames are valid WebSocket and only their content is refused.
    Case c{std::move(name), true, std::move(bytes)};
    c.ends = true;
    c.close_code = code;
    c.close_reason = std::move(reason);
    c.closing = "connection ended: {peer} " + error;
    return c;
}

const std::string NOT_PROTOCOL = "post-handshake non-binary ws frame is not part of the protocol";
const std::string TEXT_REASON = "text messages are not part of the protocol";
const std::string TOO_BIG_REASON = "datagram over 4096 bytes";

// Takes the datagram size, not the message size: the two port bytes are already subtracted. A
// message of 4099 bytes is therefore reported as 4097.
std::string too_big(std::uint64_t payload) {
    return "decode ws frame: ws frame payload " + std::to_string(payload) + " bytes exceeds MAX_PACKET_BYTES=4096";
}

// Leaves ends false, so after the expected frames the test still has to get a probe echoed.
Case lives(std::string name, Bytes bytes, std::function<std::vector<ServerFrame>(const UdpServer&)> frames) {
    Case c{std::move(name), true, std::move(bytes)};
    c.frames = std::move(frames);
    return c;
}

Case closes(std::string name, const std::string& payload, std::uint16_t answer) {
    // The payload is captured by copy because the row runs long after this function's reference
    // parameter is gone.
    Case c{std::move(name), true, [payload](const UdpServer&) { return masked(FIN | CLOSE, payload); }};
    c.ends = true;
    // Since close_reason stays empty, a reason sent by the client must not come back: 1000 with
    // "bye" is answered by the bare code 1000.
    c.close_code = answer;
    c.closing = "connection closed";
    return c;
}

// Replaces the first "{peer}" only, 6 being its length. Text without the placeholder comes back
// unchanged.
std::string substitute(std::string text, const std::string& peer) {
    if (const auto at = text.find("{peer}"); at != std::string::npos) text.replace(at, 6, peer);
    return text;
}

// Each row over ws:// and over wss://, where every end of the stream must
// also be TLS's own.
enum class Transport { ws, wss };

class Conformance : public ::testing::TestWithParam<std::tuple<Case, Transport>> {};

// Runs one row in a fixed order: start bridge and server, handshake if the row wants it, send the
// bytes, match the expected frames, then either relay a probe or check close, end of stream and
// closing line.
TEST_P(Conformance, Case) {
    const auto& [c, transport] = GetParam();
    // The limit rows need room for a whole 64 MiB message, whatever memory
    // this machine has (the default budget is a quarter of it).
    Bridge::Options options;
    options.args.insert(options.args.end(), {"--max-buffered-input", "128M"});
    if (transport == Transport::wss) {
        const auto tls = deploy::tls_args(deploy::shared_test_certificate());
        options.args.insert(options.args.end(), tls.begin(), tls.end());
    }
    Bridge bridge(std::move(options));
    UdpServer server;
    server.start_echo();
    RawClient client(bridge.port(), RawClient::Approach{.tls = transport == Transport::wss});
    // Kept for the closing line, which starts with the peer and may name it a second time.
    const auto peer = client.peer();
    if (c.relaying) {
        // An assertion, not an expectation: without an accepted hello, the row's frames would be
        // judged by handshake rules and every later check would mislead.
        ASSERT_NE(client.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
    }

    client.send(c.bytes(server));
    // Order matters as well as content. A missing frame stops the test, since the checks that
    // follow dereference it.
    for (const auto& expected : c.frames(server)) {
        const auto frame = client.next_frame();
        ASSERT_TRUE(frame) << "expected a frame with opcode " << expected.opcode;
        EXPECT_EQ(frame->opcode, expected.opcode);
        EXPECT_EQ(frame->payload, expected.payload);
    }
    if (!c.ends) {
        // Still relaying.
        client.send(masked(FIN | BINARY, to_login(server, "probe")));
        // The probe's echo must be the very next frame, so this also catches a surplus one, such
        // as a reply to a pong that should have been ignored.
        const auto frame = client.next_frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload, to_login(server, "probe"));
        return;
    }
    if (c.close_code) {
        auto frame = client.next_frame();
        // A failure in the handshake phase is explained in a failure reply first.
        if (!c.relaying && frame && frame->opcode == TEXT) {
            // The reply is optional here, but if a text frame comes it must report failure, and
            // the close is then read as the following frame.
            EXPECT_NE(frame->payload.find("\"ok\":false"), std::string::npos) << frame->payload;
            frame = client.next_frame();
        }
        ASSERT_TRUE(frame) << "no close";
        EXPECT_EQ(frame->opcode, CLOSE);
        // A close payload opens with its two-byte code; whatever follows is the reason.
        EXPECT_EQ(frame->payload.substr(0, 2), close_payload(*c.close_code));
        // The start is capped at the payload's size because substr throws when it begins past the
        // end, as it would for an empty close payload.
        EXPECT_EQ(frame->payload.substr(std::min<std::size_t>(2, frame->payload.size())), c.close_reason);
    }
    EXPECT_TRUE(client.sees_end_of_stream());
    // For a relaying failure, the peer appears twice: once as the prefix added here and once where
    // the placeholder stood.
    EXPECT_TRUE(bridge.wait_for_line(peer + " " + substitute(c.closing, peer))) << substitute(c.closing, peer);
}

// These texts are what the closing line must show after "ws read: " or "ws read during handshake:
// ", so they have to match the bridge's wording exactly.
const std::string UNMASKED = "The WebSocket frame was unmasked";
const std::string RESERVED = "The WebSocket frame contained illegal reserved bits";
const std::string OPCODE = "The WebSocket frame contained an illegal opcode";
const std::string CONTROL_SIZE = "The WebSocket control frame size was invalid";
const std::string FRAGMENTED_CONTROL = "The WebSocket control frame was fragmented";
const std::string CONTINUATION = "The WebSocket continuation frame was unexpected";
const std::string DATA_FRAME = "The WebSocket data frame was unexpected";
const std::string NOT_CANONICAL = "The WebSocket frame size was not canonical";
const std::string CLOSE_SIZE = "The WebSocket close frame payload size was invalid";
const std::string CLOSE_CODE = "The WebSocket close frame reason code was invalid";
const std::string CLOSE_UTF8 = "The WebSocket close frame payload was not valid utf8";
const std::string TEXT_UTF8 = "The WebSocket frame payload was not valid utf8";
const std::string FRAME_LIMIT = "The WebSocket frame exceeded the locally configured limit";
const std::string MESSAGE_LIMIT = "The WebSocket message exceeded the locally configured limit";

// Rows on single frames. The bits 0x40, 0x20 and 0x10 are the three reserved ones, and opcodes 3,
// 7, B and F are the edges of the two undefined ranges. Control payloads are tried at 125 bytes,
// the largest allowed, and at 126. The fragmented ping is simply one sent without FIN.
std::vector<Case> framing_and_control() {
    return {
        lives("BinaryAtEveryLengthForm",
              [](const UdpServer& s) {
                  // With the two port bytes the messages are 2, 125, 126 and 4098 bytes long. 125
                  // is the last length that fits the header's 7-bit field, 126 the first to need
                  // the 16-bit form, and 4098 holds the largest datagram.
                  return masked(FIN | BINARY, to_login(s, "")) + masked(FIN | BINARY, to_login(s, std::string(123, 'a'))) +
                         masked(FIN | BINARY, to_login(s, std::string(124, 'b'))) +
                         masked(FIN | BINARY, to_login(s, std::string(4096, 'c')));
              },
              [](const UdpServer& s) {
                  return std::vector{echo(s, ""), echo(s, std::string(123, 'a')), echo(s, std::string(124, 'b')),
                                     echo(s, std::string(4096, 'c'))};
              }),
        fails("LengthInLongerFormThanNeeded",
              [](const UdpServer& s) { return masked_long_form(FIN | BINARY, to_login(s, "x")); }, 1002, NOT_CANONICAL),
        fails("Unmasked", [](const UdpServer& s) { return unmasked(FIN | BINARY, to_login(s, "x")); }, 1002, UNMASKED),
        lives("EmptyPingAnswered", [](const UdpServer&) { return masked(FIN | PING, ""); },
              [](const UdpServer&) { return std::vector<ServerFrame>{{PONG, ""}}; }),
        lives("LargestPingAnsweredWithItsPayload",
              [](const UdpServer&) { return masked(FIN | PING, std::string(125, 'p')); },
              [](const UdpServer&) { return std::vector<ServerFrame>{{PONG, std::string(125, 'p')}}; }),
        fails("PingOverControlLimit", [](const UdpServer&) { return masked(FIN | PING, std::string(126, 'p')); },
              1002, CONTROL_SIZE),
        lives("UnsolicitedPongIgnored", [](const UdpServer&) { return masked(FIN | PONG, "x"); },
              [](const UdpServer&) { return std::vector<ServerFrame>{}; }),
        fails("FragmentedPing", [](const UdpServer&) { return masked(PING, "a"); }, 1002, FRAGMENTED_CONTROL),
        fails("Rsv1", [](const UdpServer& s) { return masked(FIN | 0x40 | BINARY, to_login(s, "x")); }, 1002, RESERVED),
        fails("Rsv2", [](const UdpServer& s) { return masked(FIN | 0x20 | BINARY, to_login(s, "x")); }, 1002, RESERVED),
        fails("Rsv3OnPing", [](const UdpServer&) { return masked(FIN | 0x10 | PING, ""); }, 1002, RESERVED),
        fails("Opcode3", [](const UdpServer&) { return masked(FIN | 0x3, ""); }, 1002, OPCODE),
        fails("Opcode7", [](const UdpServer&) { return masked(FIN | 0x7, ""); }, 1002, OPCODE),
        fails("OpcodeB", [](const UdpServer&) { return masked(FIN | 0xB, ""); }, 1002, OPCODE),
        fails("OpcodeF", [](const UdpServer&) { return masked(FIN | 0xF, ""); }, 1002, OPCODE),
    };
}

std::vector<Case> fragmentation_and_utf8() {
    std::vector<Case> cases = {
        lives("BinaryInThreeFragments",
              [](const UdpServer& s) {
                  // The whole is 8 bytes, cut as port and "a", then "bc", then "def". The middle
                  // frame has opcode 0x0 and no FIN, the last has FIN alone.
                  const auto whole = to_login(s, "abcdef");
                  return masked(BINARY, whole.substr(0, 3)) + masked(0x0, whole.substr(3, 2)) +
                         masked(FIN, whole.substr(5));
              },
              [](const UdpServer& s) { return std::vector{echo(s, "abcdef")}; }),
        lives("PingBetweenFragmentsAnsweredFirst",
              [](const UdpServer& s) {
                  const auto whole = to_login(s, "abcd");
                  // The pong is expected before the echo because the datagram is complete only
                  // with the last fragment, which is sent after the ping.
                  return masked(BINARY, whole.substr(0, 4)) + masked(FIN | PING, "p") + masked(FIN, whole.substr(4));
              },
              [](const UdpServer& s) { return std::vector<ServerFrame>{{PONG, "p"}, echo(s, "abcd")}; }),
        fails("ContinuationWithoutStart", [](const UdpServer&) { return masked(FIN, "x"); }, 1002, CONTINUATION),
        fails("NewMessageInsideFragmented",
              [](const UdpServer& s) { return masked(BINARY, to_login(s, "a")) + masked(FIN | BINARY, to_login(s, "b")); },
              1002, DATA_FRAME),
    };
    // The first fragment alone already marks the message as text, which is refused once relaying,
    // however it is fragmented.
    cases.push_back(refuses("TextFragmentsWhileRelaying",
                            [](const UdpServer&) { return masked(TEXT, "a") + masked(FIN, "b"); }, 1003, TEXT_REASON,
                            NOT_PROTOCOL));

    // A hello cut inside a two-byte character: UTF-8 is judged on the whole message.
    Case split_character{"HelloCutInsideCharacter", false, [](const UdpServer& s) {
                             const auto json = "{\"v\":1,\"host\":\"127.0.0.1\",\"login_port\":" +
                                               std::to_string(s.login_port()) + ",\"x\":\"\xc3\xa9\"}";
                             // The cut falls just after the lead byte 0xC3, leaving 0xA9 to open
                             // the second fragment. Checking each fragment on its own would reject
                             // this valid hello.
                             const auto cut = json.find('\xc3') + 1;
                             return masked(TEXT, json.substr(0, cut)) + masked(FIN, json.substr(cut));
                         }};
    // The test does no handshake for this row, so the success reply is itself an expected frame.
    // The probe that follows then proves the connection relays.
    split_character.frames = [](const UdpServer& s) {
        // Compared byte for byte, including field order. The world port is the login port plus
        // one: 5000 would give 5001.
        return std::vector<ServerFrame>{{TEXT, "{\"v\":1,\"ok\":true,\"ip\":\"127.0.0.1\",\"login_port\":" +
                                                   std::to_string(s.login_port()) + ",\"world_port\":" +
                                                   std::to_string(s.login_port() + 1) + "}"}};
    };
    cases.push_back(split_character);

    // Control frames amid a fragmented hello: a ping is answered, a pong
    // ignored, and the hello read on. Before its first fragment, a ping is
    // no part of it, and ends the handshake as it always did.
    const auto hello_in_two = [](const UdpServer& s, const std::string& between) {
        const auto json = hello(s.login_port());
        // The first fragment holds 9 bytes of the hello and the last the remainder; whatever is
        // passed in between must consist of complete frames.
        return masked(TEXT, json.substr(0, 9)) + between + masked(FIN, json.substr(9));
    };
    Case ping_amid{"PingAmidHelloFragmentsAnswered", false, [hello_in_two](const UdpServer& s) {
                       // The empty continuation adds nothing to the hello but must not end it, as
                       // it lacks FIN. The helper is captured by copy since the row outlives this
                       // function.
                       return hello_in_two(s, masked(FIN | PING, "hp") + masked(0x0, "") + masked(FIN | PONG, "x"));
                   }};
    ping_amid.frames = [](const UdpServer& s) {
        // Only the ping earns a frame, and it comes before the hello's reply, because the hello is
        // not complete until its last fragment.
        return std::vector<ServerFrame>{{PONG, "hp"},
                                        {TEXT, "{\"v\":1,\"ok\":true,\"ip\":\"127.0.0.1\",\"login_port\":" +
                                                   std::to_string(s.login_port()) + ",\"world_port\":" +
                                                   std::to_string(s.login_port() + 1) + "}"}};
    };
    cases.push_back(ping_amid);
    Case ping_before{"PingBeforeFragmentedHello", false,
                     [hello_in_two](const UdpServer& s) { return masked(FIN | PING, "hp") + hello_in_two(s, ""); }};
    ping_before.frames = [](const UdpServer&) { return std::vector<ServerFrame>{{PONG, "hp"}}; };
    // No close code is set, so after the pong the test expects the stream to end without reading a
    // close frame.
    ping_before.ends = true;
    // The numbers are the ping's payload as bytes: 104 is "h" and 112 is "p".
    ping_before.closing = "connection ended: unexpected ws frame during handshake: Ping([104, 112])";
    cases.push_back(ping_before);
    // 0xC3 announces a two-byte character, but 0x28 is a plain "(" and cannot be its second byte.
    cases.push_back(fails("HelloNotUtf8", [](const UdpServer&) { return masked(FIN | TEXT, "{\"v\":1,\"x\":\"\xc3\x28\"}"); },
                          1007, TEXT_UTF8, false));
    // The first fragment is valid; the bad bytes ED A0 80 come only in the last. They would encode
    // the surrogate U+D800, which UTF-8 forbids.
    cases.push_back(fails("HelloNotUtf8InLastFragment",
                          [](const UdpServer&) { return masked(TEXT, "{\"v\":1,") + masked(FIN, "\"x\":\"\xed\xa0\x80\"}"); },
                          1007, TEXT_UTF8, false));
    return cases;
}

// Valid closes are answered with the same code. A one-byte payload cannot hold a code, and a
// reason that is not UTF-8 is answered with 1007 rather than 1002.
std::vector<Case> close_handling() {
    std::vector<Case> cases = {
        closes("Close1000", close_payload(1000), 1000),
        closes("Close1000WithReason", close_payload(1000) + "bye", 1000),
        closes("Close3000", close_payload(3000), 3000),
        closes("Close4999", close_payload(4999), 4999),
        fails("CloseOfOneByte", [](const UdpServer&) { return masked(FIN | CLOSE, "\x03"); }, 1002, CLOSE_SIZE),
        fails("CloseReasonNotUtf8",
              [](const UdpServer&) { return masked(FIN | CLOSE, close_payload(1000) + "\xff"); }, 1007, CLOSE_UTF8),
    };
    // Codes a client may not send: 0 and 999 lie below the range, 1004, 1005, 1006 and 1015 are
    // reserved, 2999 is just under the accepted 3000, and 5000 is just over the accepted 4999.
    for (const std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000}) {
        cases.push_back(fails("CloseCode" + std::to_string(code),
                              [code](const UdpServer&) { return masked(FIN | CLOSE, close_payload(code)); }, 1002,
                              CLOSE_CODE));
    }
    // Nothing the client sends after its close is relayed.
    Case after_close = closes("DataAfterCloseIgnored", close_payload(1000), 1000);
    // Replaces only the bytes and keeps the expected answer. If "late" were relayed and echoed
    // before the close, the echo would arrive where the close is expected and fail the row.
    after_close.bytes = [](const UdpServer& s) {
        return masked(FIN | CLOSE, close_payload(1000)) + masked(FIN | BINARY, to_login(s, "late"));
    };
    cases.push_back(after_close);
    return cases;
}

std::vector<Case> limits() {
    std::vector<Case> cases = {
        // Before the hello, the WebSocket layer's own limits.
        fails("FrameOverFrameLimit", [](const UdpServer&) { return masked_header(FIN | TEXT, (16u << 20) + 1); },
              1009, FRAME_LIMIT, false),
        fails("MessageOverMessageLimit",
              [](const UdpServer&) {
                  // 16 MiB, exactly the largest frame accepted; the row above goes one byte past
                  // it. Spaces are valid UTF-8, so the text cannot fail for its encoding first.
                  const std::string quarter(16u << 20, ' ');
                  std::string bytes = masked(TEXT, quarter);
                  for (int i = 0; i < 3; ++i) bytes += masked(0x0, quarter);
                  // Four quarters make exactly 64 MiB, still within the message limit. The final
                  // header announces one more byte, and that alone must bring the failure.
                  return bytes + masked_header(FIN, 1);
              },
              1009, MESSAGE_LIMIT, false),
    };
    return cases;
}

// Once relaying, a message that cannot be a datagram frame ends the
// connection as soon as a header shows it: the client sends no more than
// that header here, and the end comes without it, as it would for the
// message whole.
std::vector<Case> datagram_limits() {
    // The largest message is 4098 bytes: two for the port and 4096 of datagram. 4099 is thus the
    // smallest refused size, reported as 4097. The 16 MiB header is within the WebSocket frame
    // limit, so it is the datagram limit that must answer, with its own reason.
    return {
        refuses("TextHeaderAlone", [](const UdpServer&) { return masked_header(FIN | TEXT, 10); }, 1003, TEXT_REASON,
                NOT_PROTOCOL),
        refuses("WholeTextMessage", [](const UdpServer&) { return masked(FIN | TEXT, "{}"); }, 1003, TEXT_REASON,
                NOT_PROTOCOL),
        refuses("HeaderOf16MiB", [](const UdpServer&) { return masked_header(FIN | BINARY, 16u << 20); }, 1009,
                TOO_BIG_REASON, too_big((16u << 20) - 2)),
        refuses("HeaderOf4099", [](const UdpServer&) { return masked_header(FIN | BINARY, 4099); }, 1009,
                TOO_BIG_REASON, too_big(4097)),
        refuses("FragmentHeaderPassing4098",
                [](const UdpServer& s) {
                    // 998 bytes and the port make a first fragment of 1000.
                    std::string bytes = masked(BINARY, to_login(s, std::string(998, 'x')));
                    for (int i = 0; i < 3; ++i) bytes += masked(0x0, std::string(1000, 'x'));
                    // 4000 bytes have arrived, still under 4098. This header announces 1000 more,
                    // making 5000, or 4998 without the port, though it is neither final nor
                    // followed by its payload.
                    return bytes + masked_header(0x0, 1000);
                },
                1009, TOO_BIG_REASON, too_big(4998)),
        refuses("Whole5000ByteMessage",
                [](const UdpServer& s) { return masked(FIN | BINARY, to_login(s, std::string(4998, 'x'))); }, 1009,
                TOO_BIG_REASON, too_big(4998)),
        lives("FragmentsOf4098",
              [](const UdpServer& s) {
                  const auto whole = to_login(s, std::string(4096, 'y'));
                  // Fragments of 4000 and 98 bytes reach the limit exactly, so the sum must be
                  // accepted where one byte more would be refused.
                  return masked(BINARY, whole.substr(0, 4000)) + masked(FIN, whole.substr(4000));
              },
              [](const UdpServer& s) { return std::vector{echo(s, std::string(4096, 'y'))}; }),
    };
}

// GoogleTest requires names that are unique within an instantiation and made of letters, digits
// and underscores, so row names must keep to that. "Rsv1" stays as it is over ws and becomes
// "Rsv1_wss" over TLS.
const auto name_of = [](const auto& info) {
    const auto& [c, transport] = info.param;
    return c.name + (transport == Transport::wss ? "_wss" : "");
};

const auto both_transports = ::testing::Values(Transport::ws, Transport::wss);

// Combine pairs each row with both transports, so a row added to one of the lists runs twice
// without further registration.
INSTANTIATE_TEST_SUITE_P(Framing, Conformance, ::testing::Combine(::testing::ValuesIn(framing_and_control()), both_transports),
                         name_of);
INSTANTIATE_TEST_SUITE_P(Fragments, Conformance, ::testing::Combine(::testing::ValuesIn(fragmentation_and_utf8()), both_transports),
                         name_of);
INSTANTIATE_TEST_SUITE_P(Closing, Conformance, ::testing::Combine(::testing::ValuesIn(close_handling()), both_transports),
                         name_of);
INSTANTIATE_TEST_SUITE_P(DatagramLimits, Conformance,
                         ::testing::Combine(::testing::ValuesIn(datagram_limits()), both_transports), name_of);
INSTANTIATE_TEST_SUITE_P(Limits, Conformance, ::testing::Combine(::testing::ValuesIn(limits()), both_transports),
                         name_of);

}  // namespace
}  // namespace e2e
