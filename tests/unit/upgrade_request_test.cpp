// Which upgrade requests are accepted, decided before anything is written.
#include "websocket/upgrade_request.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

const std::string KEY = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
const std::string VERSION = "Sec-WebSocket-Version: 13\r\n";
const std::string UPGRADE = "Upgrade: websocket\r\n";
const std::string CONNECTION = "Connection: Upgrade\r\n";
// All four lines end in their own line break, so rows can join them in any mix. Most refused rows
// are built by leaving out or replacing one of the four, which ties the expected message to that
// single change.
const std::string GOOD = CONNECTION + UPGRADE + KEY + VERSION;

// The last line break is the blank line that ends the head, so `headers` has to bring a line break
// for each of its own lines. The final row of AcceptanceRules builds its text without this helper
// to leave the blank line off, and gets "partial message".
std::string request(const std::string& line, const std::string& headers) { return line + "\r\n" + headers + "\r\n"; }

// Folds both outcomes into one string so that accepted and refused requests can share a table. The
// error is read only when the result holds no value.
std::string verdict(const std::string& head) {
    auto parsed = parse_upgrade_request(head);
    return parsed ? "accepted" : parsed.error().one_line();
}

TEST(UpgradeRequest, AcceptanceRules) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {request("GET / HTTP/1.1", GOOD), "accepted"},
        // Any path, no Host, any case, tokens separated by commas or blanks.
        {request("GET /a/b?c=d HTTP/1.1", "connection: keep-alive, Upgrade\r\nupgrade: WebSocket\r\n" + KEY + VERSION),
         "accepted"},
        {request("GET / HTTP/1.1", "Connection: keep-alive,upgrade\r\n" + UPGRADE + KEY + VERSION), "accepted"},
        {request("GET / HTTP/1.1", "Connection: keep-alive Upgrade\r\n" + UPGRADE + KEY + VERSION), "accepted"},
        {request("GET / HTTP/1.1", "Connection:\tkeep-alive\tUPGRADE \r\n" + UPGRADE + KEY + VERSION), "accepted"},
        {request("GET / HTTP/1.1", "Connection: keep-alive\r\nConnection: upgrade\r\n" + UPGRADE + KEY + VERSION),
         "accepted"},
        {request("GET / HTTP/2.0", GOOD), "accepted"},
        // The key's value is not examined.
        {request("GET / HTTP/1.1", CONNECTION + UPGRADE + "Sec-WebSocket-Key: x\r\n" + VERSION), "accepted"},
        {request("GET / HTTP/1.0", GOOD), "The WebSocket handshake was not HTTP/1.1"},
        {request("POST / HTTP/1.1", GOOD), "The WebSocket handshake method was not GET"},
        {request("get / HTTP/1.1", GOOD), "The WebSocket handshake method was not GET"},
        {request("GET / HTTP/1.1", UPGRADE + KEY + VERSION), "The WebSocket handshake Connection field is missing"},
        {request("GET / HTTP/1.1", "Connection: keep-alive\r\n" + UPGRADE + KEY + VERSION),
         "The WebSocket handshake Connection field is missing the upgrade token"},
        {request("GET / HTTP/1.1", "Connection: upgrades\r\n" + UPGRADE + KEY + VERSION),
         "The WebSocket handshake Connection field is missing the upgrade token"},
        {request("GET / HTTP/1.1", CONNECTION + KEY + VERSION), "The WebSocket handshake Upgrade field is missing"},
        {request("GET / HTTP/1.1", CONNECTION + "Upgrade: websocket2\r\n" + KEY + VERSION),
         "The WebSocket handshake Upgrade field is missing the websocket token"},
        {request("GET / HTTP/1.1", CONNECTION + UPGRADE + VERSION),
         "The WebSocket handshake Sec-WebSocket-Key field is missing"},
        {request("GET / HTTP/1.1", CONNECTION + UPGRADE + KEY),
         "The WebSocket handshake Sec-WebSocket-Version field is missing"},
        {request("GET / HTTP/1.1", CONNECTION + UPGRADE + KEY + "Sec-WebSocket-Version: 12\r\n"),
         "The WebSocket handshake Sec-WebSocket-Version field is invalid"},
        // Faults in the head itself.
        {"garbage\r\n\r\n", "bad method"},
        {request("G(T / HTTP/1.1", GOOD), "bad method"},
        {request("GET  HTTP/1.1", GOOD), "bad target"},
        {request("GET /\x01 HTTP/1.1", GOOD), "bad target"},
        {request("GET / HTTP/1.1 ", GOOD), "bad version"},
        {request("GET / HTTPS/1.1", GOOD), "bad version"},
        {request("GET / HTTP/1.1", "Bad Name: x\r\n" + GOOD), "bad field"},
        {request("GET / HTTP/1.1", "NoColon\r\n" + GOOD), "bad field"},
        {request("GET / HTTP/1.1", "X-Folded: a\r\n b\r\n" + GOOD), "bad field"},
        {request("GET / HTTP/1.1", "X-Control: a\x01\r\n" + GOOD), "bad value"},
        {request("GET / HTTP/1.1", "X-Bare-LF: a\nb\r\n" + GOOD), "bad value"},
        {"GET / HTTP/1.1\r\n" + GOOD, "partial message"},
    };
    // The rows have no names, so the request text itself identifies a failing one.
    for (const auto& c : cases) EXPECT_EQ(verdict(c.text), c.expected) << c.text;
}

TEST(UpgradeRequest, HeaderLineLimit) {
    std::string filler;
    // The 4 lines of GOOD and these 120 make 124 header lines; the request line is not part of
    // that count.
    for (int i = 0; i < 120; ++i) filler += "X-" + std::to_string(i) + ": y\r\n";
    // 124 lines pass, 125 do not.
    EXPECT_EQ(verdict(request("GET / HTTP/1.1", GOOD + filler)), "accepted");
    EXPECT_EQ(verdict(request("GET / HTTP/1.1", GOOD + filler + "X-last: z\r\n")), "header limit exceeded");
}

TEST(UpgradeRequest, KeepsTargetHostAndKeyAsSent) {
    // The host is sent with two blanks before it and one after, and is expected without them. The
    // target keeps its query. The extra key line comes after the one in GOOD, so the value from
    // GOOD is the first.
    const auto head = request("GET /play?room=7 HTTP/1.1",
                              "Host:  game.example:8080 \r\n" + GOOD + "Sec-WebSocket-Key: second\r\n");
    auto parsed = parse_upgrade_request(head);
    // Stops the test on a refused request, because the lines below dereference the result.
    ASSERT_TRUE(parsed) << parsed.error().one_line();
    EXPECT_EQ(parsed->target, "/play?room=7");
    EXPECT_EQ(parsed->host, "game.example:8080");
    EXPECT_EQ(parsed->key, "dGhlIHNhbXBsZSBub25jZQ==");  // the first one wins
}

TEST(UpgradeRequest, HeadLengthOnceTheBlankLineHasArrived) {
    const struct {
        std::string received;
        std::size_t length;
    } cases[] = {
        {"", 0},
        {"GET / HTTP/1.1\r\n", 0},
        {"GET / HTTP/1.1\r\nA: b\r\n\r", 0},
        {"GET / HTTP/1.1\r\nA: b\r\n\r\n", 24},
        {"GET / HTTP/1.1\r\nA: b\r\n\r\n\x81\x80", 24},
    };
    for (const auto& c : cases) EXPECT_EQ(request_head_length(c.received), c.length) << c.received;
}

}  // namespace
}  // namespace qm
