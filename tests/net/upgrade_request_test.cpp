// Which upgrade requests are accepted, decided before anything is written.
#include "upgrade_request.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Turns request text into a parsed Beast message and checks what check_upgrade_request answers for
// it, without a socket. The table test pairs each request with the error it must give, the limit
// test sits on both sides of the header count, and the last test follows an accepted request
// through normalize_upgrade_request. The text must hold a complete header, since parse feeds it in
// one put and then releases the message.
UpgradeRequest parse(const std::string& text) {
    http::request_parser<http::empty_body> parser;
    error_code ec;
    parser.put(asio::buffer(text), ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(parser.is_header_done());
    return parser.release();
}

const std::string KEY = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
const std::string VERSION = "Sec-WebSocket-Version: 13\r\n";
const std::string UPGRADE = "Upgrade: websocket\r\n";
const std::string CONNECTION = "Connection: Upgrade\r\n";

// The last CRLF is the empty line that ends the header; without it is_header_done() in parse would
// be false.
std::string request(const std::string& line, const std::string& headers) { return line + "\r\n" + headers + "\r\n"; }

TEST(UpgradeRequest, AcceptanceRules) {
    using websocket::error;
    // Each rejected request breaks one rule and meets the others, so the error names the rule that
    // was hit. A missing header and one with the wrong value give different errors, and
    // "websocket2" shows that a mere prefix match is not enough. An empty error_code means
    // accepted.
    const struct {
        std::string text;
        error_code expected;
    } cases[] = {
        {request("GET / HTTP/1.1", CONNECTION + UPGRADE + KEY + VERSION), {}},
        // Any path, no Host, any case.
        {request("GET /a/b?c=d HTTP/1.1", "connection: keep-alive, Upgrade\r\nupgrade: WebSocket\r\n" + KEY + VERSION), {}},
        {request("GET / HTTP/1.1", "Connection: keep-alive,upgrade\r\n" + UPGRADE + KEY + VERSION), {}},
        {request("GET / HTTP/1.0", CONNECTION + UPGRADE + KEY + VERSION), error::bad_http_version},
        {request("POST / HTTP/1.1", CONNECTION + UPGRADE + KEY + VERSION), error::bad_method},
        {request("GET / HTTP/1.1", UPGRADE + KEY + VERSION), error::no_connection},
        {request("GET / HTTP/1.1", "Connection: keep-alive\r\n" + UPGRADE + KEY + VERSION), error::no_connection_upgrade},
        {request("GET / HTTP/1.1", CONNECTION + KEY + VERSION), error::no_upgrade},
        {request("GET / HTTP/1.1", CONNECTION + "Upgrade: websocket2\r\n" + KEY + VERSION), error::no_upgrade_websocket},
        {request("GET / HTTP/1.1", CONNECTION + UPGRADE + VERSION), error::no_sec_key},
        {request("GET / HTTP/1.1", CONNECTION + UPGRADE + KEY), error::no_sec_version},
        {request("GET / HTTP/1.1", CONNECTION + UPGRADE + KEY + "Sec-WebSocket-Version: 12\r\n"), error::bad_sec_version},
    };
    for (const auto& c : cases) EXPECT_EQ(check_upgrade_request(parse(c.text)), c.expected) << c.text;
}

TEST(UpgradeRequest, HeaderLineLimit) {
    std::string filler;
    // The names differ, so these are 120 separate fields; with the four upgrade headers that makes
    // 124, and X-last is the 125th.
    for (int i = 0; i < 120; ++i) filler += "X-" + std::to_string(i) + ": y\r\n";
    // 124 lines pass, 125 do not.
    EXPECT_FALSE(check_upgrade_request(parse(request("GET / HTTP/1.1", CONNECTION + UPGRADE + KEY + VERSION + filler))));
    EXPECT_TRUE(check_upgrade_request(
        parse(request("GET / HTTP/1.1", CONNECTION + UPGRADE + KEY + VERSION + filler + "X-last: z\r\n"))));
}

TEST(UpgradeRequest, NormalizedRequestSatisfiesTheLayer) {
    auto req = parse(request("GET / HTTP/1.1", "connection: keep-alive, Upgrade\r\nupgrade: WebSocket\r\n" + KEY + VERSION));
    ASSERT_FALSE(check_upgrade_request(req));
    // The request has no Host and mixed-case values; afterwards there is one Host, both tokens are
    // lower case alone, and the key is unchanged.
    normalize_upgrade_request(req);
    EXPECT_EQ(req[http::field::connection], "upgrade");
    EXPECT_EQ(req[http::field::upgrade], "websocket");
    EXPECT_EQ(req.count(http::field::host), 1u);
    EXPECT_EQ(req[http::field::sec_websocket_key], "dGhlIHNhbXBsZSBub25jZQ==");
}

}  // namespace
}  // namespace qm
