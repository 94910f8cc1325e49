// What keeps a WebTransport client out, with the texts a WebSocket client
// is refused with: a bad hello, a foreign page's origin, the connection
// limits and the handshake deadline.
#include "raw_client.hpp"
#include "webtransport_fixture.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// The failure reply on the hello stream, then the session's close and the
// closing line with the same text; nothing bound towards a game.
TEST(WebTransportAdmission, BadHellosGetTheWebSocketRepliesAndTheSessionCloses) {
    struct Case {
        std::string name;
        std::string json;
        std::string error;  // the reply's error text, whole
    };
    const Case cases[] = {
        {"parse fault", "{\"v\":1,\"login_port\":9000}",
         "parse handshake JSON: missing field `host` at line 1 column 25"},
        {"check fault", "{\"v\":2,\"host\":\"\",\"login_port\":9000}", "unsupported handshake version 2 (server speaks v1)"},
        {"empty host", "{\"v\":1,\"host\":\"\",\"login_port\":9000}", "handshake host is empty"},
        {"not JSON", "hello", "parse handshake JSON: expected value at line 1 column 1"},
        {"same ports", "{\"v\":1,\"host\":\"127.0.0.1\",\"login_port\":9000,\"world_port\":9000}",
         "handshake login_port and world_port must differ (got 9000 for both)"},
    };
    WebTransportBridge wt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = wt.connect();
        ASSERT_TRUE(client);
        ASSERT_EQ(client->status(), 200);
        const auto reply = client->hello(c.json);
        ASSERT_TRUE(reply) << reply.error().one_line();
        EXPECT_EQ(*reply, "{\"v\":1,\"ok\":false,\"error\":\"" + c.error + "\"}");
        EXPECT_TRUE(client->wait_end()) << "the session outlived its failure reply";
        const auto peer = client->peer_name();
        EXPECT_TRUE(wt.bridge.wait_for_line(session_ended(peer, c.error))) << c.error;
        EXPECT_FALSE(wt.bridge.has_line(peer + " udp socket bound to"));
    }
}

// The CONNECT of a page from elsewhere is refused before any hello; an
// allowed origin, in any case and with its default port written, and a
// client that sends none, are served.
TEST(WebTransportAdmission, ForeignOriginsAreRefusedAtTheConnect) {
    UdpServer server;
    WebTransportBridge wt({.extra = {"--allow-origin", "http://localhost:8000", "--allow-origin", "https://game.example"}});
    for (const std::string origin : {"http://evil.example", "http://localhost", "null", "https://game.example:8443"}) {
        SCOPED_TRACE(origin);
        auto client = wt.connect(wt.client_options(origin));
        ASSERT_TRUE(client);
        EXPECT_EQ(client->status(), 403);
        EXPECT_TRUE(client->wait_end());
        EXPECT_TRUE(wt.bridge.wait_for_line(session_ended(client->peer_name(), "origin not allowed: " + origin)));
    }
    for (const std::optional<std::string>& origin :
         {std::optional<std::string>("HTTP://LocalHost:8000"), std::optional<std::string>("https://game.example:443"),
          std::optional<std::string>()}) {
        SCOPED_TRACE(origin.value_or("(none)"));
        auto client = wt.connect(wt.client_options(origin));
        ASSERT_TRUE(client);
        ASSERT_EQ(client->status(), 200);
        const auto reply = client->hello(hello(server.login_port()));
        ASSERT_TRUE(reply) << reply.error().one_line();
        EXPECT_NE(reply->find("\"ok\":true"), std::string::npos) << *reply;
    }
}

// Over a limit, a client's QUIC handshake goes unanswered, as a WebSocket
// client's connection is closed unanswered, with the limit's text in its
// closing line; a place freed is taken again. WebSocket connections and
// WebTransport sessions count together.
TEST(WebTransportAdmission, ConnectionLimitsCountBothTransports) {
    struct Case {
        std::string option;
        std::string refusal;
    };
    const Case cases[] = {
        {"--max-connections", "too many connections (limit 2)"},
        {"--max-connections-per-ip", "too many connections from 127.0.0.1 (limit 2)"},
    };
    UdpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        WebTransportBridge wt({.extra = {c.option, "2"}});
        RawClient wss(wt.bridge.port(), RawClient::Approach{.tls = true});
        ASSERT_NE(wss.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
        auto first = relaying_client(wt, server);
        ASSERT_TRUE(first);

        const auto refused = BlockingWebTransportClient::connect(wt.client_options(), 2s);
        EXPECT_FALSE(refused) << "answered beyond the limit";
        EXPECT_TRUE(wt.bridge.wait_for_line(" connection ended: " + c.refusal + " (webtransport)"));

        first->close(0, "");
        ASSERT_TRUE(wt.bridge.wait_for_line(session_closed(first->peer_name())));
        EXPECT_TRUE(eventually([&] {
            auto again = BlockingWebTransportClient::connect(wt.client_options(), 3s);
            return again && (*again)->status() == 200;
        }));
    }
}

// A client that opens a session and says nothing is closed at the deadline;
// one that said its hello in time relays on past it.
TEST(WebTransportAdmission, TheHandshakeDeadlineEndsASilentSession) {
    constexpr auto DEADLINE = 2s;
    UdpServer server;
    server.start_echo();
    WebTransportBridge wt({.extra = {"--handshake-timeout", "2"}});
    auto in_time = relaying_client(wt, server);
    ASSERT_TRUE(in_time);
    const auto started = Clock::now();
    auto silent = wt.connect();
    ASSERT_TRUE(silent);
    ASSERT_EQ(silent->status(), 200);
    EXPECT_TRUE(silent->wait_end(DEADLINE + TIMEOUT));
    const auto took = Clock::now() - started;
    EXPECT_GE(took, DEADLINE - 200ms);
    EXPECT_LE(took, DEADLINE + 1500ms);
    EXPECT_TRUE(wt.bridge.wait_for_line(session_ended(silent->peer_name(), "handshake timed out after 2 s")));

    ASSERT_TRUE(in_time->send_frame(server.login_port(), "after the deadline"));
    const auto echo = in_time->next_frame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, "after the deadline");
}

}  // namespace
}  // namespace e2e
