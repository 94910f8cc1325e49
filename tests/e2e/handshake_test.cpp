// The handshake phase over a real connection: replies, closes and closing lines.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

namespace e2e {
namespace {

// The bridge tags a connection's log lines with the client's endpoint in brackets. Putting the
// same tag in a search string keeps a line about another connection from matching.
std::string peer_of(const WsClient& client) { return "[127.0.0.1:" + std::to_string(client.local_port()) + "]"; }

TEST(Handshake, SuccessReplyByteForByteAndRoutingLines) {
    Bridge bridge;
    UdpServer server;
    WsClient client(bridge.port());
    const auto reply = client.handshake(hello(server.login_port()));
    // The reply is compared as one string, so field order and spacing count too. No world port is
    // passed here, and login port plus one is expected: 40000 gives 40001.
    EXPECT_EQ(reply, "{\"v\":1,\"ok\":true,\"ip\":\"127.0.0.1\",\"login_port\":" + std::to_string(server.login_port()) +
                         ",\"world_port\":" + std::to_string(server.login_port() + 1) + "}");
    const auto peer = peer_of(client);
    EXPECT_TRUE(bridge.wait_for_line(peer + " routing to 127.0.0.1 (127.0.0.1:" + std::to_string(server.login_port()) +
                                     " login, :" + std::to_string(server.login_port() + 1) + " world)"));
    // The search text stops at the colon because the test cannot know which local port the socket
    // was given.
    EXPECT_TRUE(bridge.wait_for_line(peer + " udp socket bound to Some(0.0.0.0:"));
}

// Each failure: the reply's error text, then a close frame with an empty body,
// then the closing line with the same text.
TEST(Handshake, FailureRepliesAreFollowedByEmptyCloseAndClosingLine) {
    struct Case {
        std::string name;
        std::function<void(WsClient&)> send;
        std::string error;  // prefix of the failure text
    };
    // The column in the first error is that of the closing brace, the 25th character, where the
    // parser learns that no host will follow. The two binary bytes are 0x2328, port 9000 in the
    // layout of frame_of(). The numbers in the ping and pong errors are the payload's character
    // codes: 104 and 105 for "hi", 120 for "x".
    const Case cases[] = {
        {"parse fault", [](WsClient& c) { c.send_text("{\"v\":1,\"login_port\":9000}"); },
         "parse handshake JSON: missing field `host` at line 1 column 25"},
        {"check fault", [](WsClient& c) { c.send_text("{\"v\":2,\"host\":\"\",\"login_port\":9000}"); },
         "unsupported handshake version 2 (server speaks v1)"},
        {"resolution fault", [](WsClient& c) { c.send_text("{\"v\":1,\"host\":\" \",\"login_port\":9000}"); },
         "resolve host  : "},
        {"binary first", [](WsClient& c) { c.send_binary("\x23\x28"); },
         "first ws frame must be a text JSON handshake, got binary"},
        {"ping first", [](WsClient& c) { c.ping("hi"); }, "unexpected ws frame during handshake: Ping([104, 105])"},
        {"pong first",
         [](WsClient& c) {
             // Nothing waits for the pong here. Its empty handler runs when the read() below
             // drives the client's context.
             c.stream().async_pong(websocket::ping_data("x"), [](boost::system::error_code) {});
         },
         "unexpected ws frame during handshake: Pong([120])"},
    };
    // One bridge serves all the cases, so a failed handshake must end its own connection and leave
    // the process running.
    Bridge bridge;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsClient client(bridge.port());
        c.send(client);
        auto [ec, reply] = client.read();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_TRUE(reply.text);
        const std::string prefix = "{\"v\":1,\"ok\":false,\"error\":\"" + c.error;
        // Only the start is compared, since the resolution fault goes on with text that the case
        // leaves open.
        EXPECT_EQ(reply.data.substr(0, prefix.size()), prefix) << reply.data;
        EXPECT_EQ(reply.data.back(), '}');
        EXPECT_EQ(reply.data.find("\"ip\""), std::string::npos);
        // This call throws away any message it reads, so the reply has to be taken before it.
        EXPECT_TRUE(client.read_until_closed_with_empty_close());
        EXPECT_TRUE(bridge.wait_for_line(peer_of(client) + " connection ended: " + c.error)) << c.error;
    }
}

TEST(Handshake, QuotesInFailureTextAreEscaped) {
    Bridge bridge;
    WsClient client(bridge.port());
    // Column 8 is the closing quote of "1". The quotes around that value must arrive with
    // backslashes, or the reply would not be valid JSON.
    const auto reply = client.handshake(R"({"v":"1","host":"h","login_port":9000})");
    EXPECT_EQ(reply, R"({"v":1,"ok":false,"error":"parse handshake JSON: invalid type: string \"1\", expected u32 at line 1 column 8"})");
}

// A refused upgrade gets no HTTP response at all: zero bytes, then the close.
TEST(Handshake, RefusedUpgradesGetNoResponseBytes) {
    // The shared headers are valid, so the first three requests have one defect each: version 12,
    // no key, and POST in place of GET. The fourth is not HTTP.
    const std::string good_tail = "Host: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string cases[] = {
        "GET / HTTP/1.1\r\n" + good_tail + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 12\r\n\r\n",
        "GET / HTTP/1.1\r\n" + good_tail + "Sec-WebSocket-Version: 13\r\n\r\n",
        "POST / HTTP/1.1\r\n" + good_tail + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
        "garbage\r\n\r\n",
    };
    Bridge bridge;
    for (const auto& request : cases) {
        // A plain socket is used because the WsClient constructor throws on a failed upgrade and
        // would not show which bytes came back.
        asio::io_context context;
        tcp::socket socket(context);
        socket.connect({asio::ip::address_v4::loopback(), bridge.port()});
        const auto peer = "[127.0.0.1:" + std::to_string(socket.local_endpoint().port()) + "]";
        asio::write(socket, asio::buffer(request));
        pollfd p{socket.native_handle(), POLLIN, 0};
        // An end of stream also makes the socket readable. The five-second limit keeps recv() from
        // blocking for ever if the bridge neither answers nor closes.
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        char byte;
        EXPECT_EQ(::recv(socket.native_handle(), &byte, 1, 0), 0) << request;  // orderly close, no bytes
        EXPECT_TRUE(bridge.wait_for_line(peer + " connection ended: " + peer + " websocket handshake: "));
    }
}

TEST(Handshake, BrowserSizedRequestWithCookiesIsAccepted) {
    Bridge bridge;
    const std::string cookie(6 * 1024, 'c');
    // set() replaces a field while insert() adds another of the same name, so the request carries
    // two Cookie headers with over 7000 bytes between them.
    WsClient client(bridge.port(), "/any/path?x=1", [&](websocket::request_type& req) {
        req.set(http::field::cookie, "a=" + cookie);
        req.insert("Cookie", "b=" + cookie.substr(0, 1000));
    });
    UdpServer server;
    EXPECT_NE(client.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
}

// Connection tokens may be separated by blanks as well as by commas.
TEST(Handshake, ConnectionTokensSeparatedByBlanksAreAccepted) {
    Bridge bridge;
    UdpServer server;
    WsClient client(bridge.port(), "/", [](websocket::request_type& req) {
        // The decorator runs after the library has filled in its own headers, so this value
        // replaces the usual Connection header.
        req.set(http::field::connection, "keep-alive Upgrade");
    });
    EXPECT_NE(client.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
}

TEST(Handshake, ClientGoneBeforeReplyStillLogsHandshakeError) {
    Bridge bridge;
    std::string peer;
    {
        // The inner block closes the TCP connection without reading the reply. The peer text is
        // taken while the client still exists.
        WsClient client(bridge.port());
        peer = peer_of(client);
        client.send_text("{\"v\":1,\"host\":\"\",\"login_port\":1}");
    }
    EXPECT_TRUE(bridge.wait_for_line(peer + " connection ended: handshake host is empty"));
}

}  // namespace
}  // namespace e2e
