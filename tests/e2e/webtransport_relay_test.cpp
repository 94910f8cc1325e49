// Relaying over WebTransport: the hello and its reply, frames both ways as
// HTTP datagrams and, when too big for one, as stream records, the faults
// that end a session (with the code and reason a WebSocket close carries),
// a clean close, and a client that moves to another port.
#include "webtransport_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace e2e {
namespace {

// A bridge, a game server and one WebTransport session past its hello.
class WebTransportRelay : public ::testing::Test {
protected:
    void SetUp() override {
        client = relaying_client(wt, server);
        ASSERT_TRUE(client);
        peer = client->peer_name();
        // The bridge's UDP port, learned from the first datagram it relays.
        ASSERT_TRUE(client->send_frame(server.login_port(), "hello"));
        const auto first = server.receive(0);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->data, "hello");
        bridge_udp_port = first->source_port;
    }

    WebTransportBridge wt;
    UdpServer server;
    std::unique_ptr<BlockingWebTransportClient> client;
    std::string peer;
    std::uint16_t bridge_udp_port = 0;
};

TEST(WebTransportHandshake, ReplyIsTheWebSocketOneByteForByteOverTheServedCertificate) {
    WebTransportBridge wt;
    UdpServer server;
    auto client = wt.connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->status(), 200);
    EXPECT_EQ(client->server_certificate_sha256(), wt.served);
    const auto reply = client->hello(hello(server.login_port()));
    ASSERT_TRUE(reply) << reply.error().one_line();
    EXPECT_EQ(*reply, "{\"v\":1,\"ok\":true,\"ip\":\"127.0.0.1\",\"login_port\":" + std::to_string(server.login_port()) +
                          ",\"world_port\":" + std::to_string(server.login_port() + 1) + "}");
    EXPECT_TRUE(wt.bridge.wait_for_line(client->peer_name() + " routing to 127.0.0.1 (127.0.0.1:" +
                                        std::to_string(server.login_port()) + " login, :" +
                                        std::to_string(server.login_port() + 1) + " world)"));
}

// With a self-signed certificate, what the metrics listener serves is what
// a page passes as serverCertificateHashes: the current hash opens a
// session, the next one (not yet in use) does not.
TEST(WebTransportHandshake, TheServedCurrentHashIsTheCertificateASessionMeets) {
    WebTransportBridge wt({.extra = {"--metrics-listen", "127.0.0.1:0"}, .self_signed = true});
    const auto response = http_get(wt.bridge.metrics_port(), "/webtransport/certificate-hashes");
    ASSERT_EQ(status_line(response), "HTTP/1.1 200 OK") << response;
    const auto hash_of = [&](const std::string& which) -> std::optional<Sha256> {
        const std::string key = "\"" + which + "\":{\"sha256\":\"";
        const auto at = response.find(key);
        if (at == std::string::npos) return std::nullopt;
        return sha256_of_hex(std::string_view(response).substr(at + key.size(), 64));
    };
    const auto current = hash_of("current"), next = hash_of("next");
    ASSERT_TRUE(current && next) << response;
    ASSERT_NE(current, next);

    auto options = wt.client_options();
    options.quic.certificate_sha256 = current;
    auto client = wt.connect(options);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->status(), 200);
    EXPECT_EQ(client->server_certificate_sha256(), current);

    options.quic.certificate_sha256 = next;
    const auto refused = BlockingWebTransportClient::connect(options, 3s);
    EXPECT_FALSE(refused) << "a certificate that does not match the hash was taken";
}

// 200 frames each way, alternating between the two ports: every one comes
// back as a datagram behind its source port, in the order sent.
TEST_F(WebTransportRelay, TwoHundredDatagramsEchoOnBothPorts) {
    server.start_echo();
    for (int i = 0; i < 200; ++i) {
        const auto port = i % 2 == 0 ? server.login_port() : server.world_port();
        const auto payload = "tick " + std::to_string(i) + " " + random_bytes(static_cast<std::size_t>(i), i);
        const auto sent = client->send_frame(port, payload);
        ASSERT_TRUE(sent) << sent.error().one_line();
        ASSERT_EQ(*sent, FrameSent::datagram) << i;
        const auto echo = client->next_frame();
        ASSERT_TRUE(echo) << "no echo of " << i;
        EXPECT_EQ(echo->port, port);
        EXPECT_EQ(echo->payload, payload);
        EXPECT_EQ(echo->path, FramePath::datagram);
    }
}

// Frames too big for a datagram go as records on a stream of the sender's,
// both ways; small ones may go that way too.
TEST_F(WebTransportRelay, FramesTooBigForADatagramTravelAsStreamRecords) {
    const auto limit = client->max_frame_in_datagram();
    ASSERT_GT(limit, 1000u);
    ASSERT_LT(limit, 4098u) << "a 4,096-byte frame would fit a datagram here";
    const auto largest = random_bytes(4096, 5);

    const auto sent = client->send_frame(server.world_port(), largest);
    ASSERT_TRUE(sent) << sent.error().one_line();
    EXPECT_EQ(*sent, FrameSent::stream);
    auto got = server.receive(1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, largest);
    EXPECT_EQ(got->source_port, bridge_udp_port);

    for (const std::string& small : {std::string(), std::string("x"), random_bytes(700, 9)}) {
        ASSERT_TRUE(client->send_frame(server.login_port(), small, SendPath::stream));
        got = server.receive(0);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, small);
    }

    server.send(0, largest, bridge_udp_port);
    const auto back = client->next_frame();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->port, server.login_port());
    EXPECT_EQ(back->payload, largest);
    EXPECT_EQ(back->path, FramePath::stream);
    // And the datagram path is still there behind it.
    server.send(1, "small again", bridge_udp_port);
    const auto small = client->next_frame();
    ASSERT_TRUE(small);
    EXPECT_EQ(small->payload, "small again");
    EXPECT_EQ(small->path, FramePath::datagram);
}

TEST_F(WebTransportRelay, ACleanCloseEndsTheSessionWithOneClosingLine) {
    client->close(0, "bye");
    ASSERT_TRUE(wt.bridge.wait_for_line(session_closed(peer)));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(wt.bridge.count_lines(peer + " connection "), 1u);
}

// Every frame of the client's that ends a WebSocket connection ends the
// session the same way: a close with the same code and reason, nothing relayed.
struct Ending {
    std::string name;
    std::function<std::string(const UdpServer&)> frame;  // the frame's bytes, port first
    // In the closing line, after the peer's name: the WebSocket text, word for word.
    std::function<std::string(const UdpServer&)> error;
    std::uint32_t code;
    std::string reason;
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class WebTransportEnding : public WebTransportRelay, public ::testing::WithParamInterface<Ending> {};

TEST_P(WebTransportEnding, EndsTheSessionWithTheWebSocketCloseAndSendsNothing) {
    ASSERT_TRUE(client->send_frame_bytes(GetParam().frame(server), SendPath::datagram));
    expect_closed_with(*client, GetParam().code, GetParam().reason);
    EXPECT_TRUE(wt.bridge.wait_for_line(session_ended(peer, peer + " " + GetParam().error(server))));
    EXPECT_FALSE(server.receive(0, 100ms));
    EXPECT_FALSE(server.receive(1, 100ms));
}

std::string allowlist(const UdpServer& s) {
    return "(login=" + std::to_string(s.login_port()) + ", world=" + std::to_string(s.world_port()) + ")";
}

INSTANTIATE_TEST_SUITE_P(
    Relay, WebTransportEnding,
    ::testing::Values(
        Ending{"PortZero", [](const UdpServer&) { return frame_of(0, "x"); },
               [](const UdpServer& s) { return "ws frame destination port 0 not on allowlist " + allowlist(s); }, 1008,
               "destination port not routed"},
        Ending{"ThirdPort", [](const UdpServer& s) { return frame_of(s.world_port() + 1, "x"); },
               [](const UdpServer& s) {
                   return "ws frame destination port " + std::to_string(s.world_port() + 1) + " not on allowlist " +
                          allowlist(s);
               },
               1008, "destination port not routed"},
        Ending{"OneByte", [](const UdpServer&) { return std::string("x"); },
               [](const UdpServer&) { return "decode ws frame: ws frame too short: 1 bytes (need at least 2 for port prefix)"; }, 1002,
               "message shorter than its 2-byte port"},
        Ending{"Empty", [](const UdpServer&) { return std::string(); },
               [](const UdpServer&) { return "decode ws frame: ws frame too short: 0 bytes (need at least 2 for port prefix)"; }, 1002,
               "message shorter than its 2-byte port"}),
    [](const auto& info) { return info.param.name; });

// The game server's fault, not the client's: the session is closed with
// 1011 and no reason, and the closing line says what the server sent.
TEST_F(WebTransportRelay, AServerDatagramOverTheLimitEndsTheSession) {
    server.send(1, std::string(4097, 'x'), bridge_udp_port);
    expect_closed_with(*client, 1011, "");
    EXPECT_TRUE(wt.bridge.wait_for_line(session_ended(
        peer, peer + " encode ws frame from 127.0.0.1:" + std::to_string(server.world_port()) +
                  ": udp datagram 4097 bytes exceeds MAX_PACKET_BYTES=4096")));
}

// A player switching networks: the client's packets come from another port,
// and the session goes on over the same UDP socket towards the game.
TEST_F(WebTransportRelay, AClientThatMovesToAnotherPortKeepsRelaying) {
    server.start_echo();
    const auto before = client->local_address();
    ASSERT_TRUE(client->migrate());
    const auto moved = client->local_address();
    EXPECT_NE(moved.port, before.port);
    // From the first frame on: on loopback nothing is lost, not even while
    // the bridge validates the new path.
    for (int i = 0; i < 20; ++i) {
        const auto payload = "moved " + std::to_string(i);
        ASSERT_TRUE(client->send_frame(server.world_port(), payload));
        const auto echo = client->next_frame();
        ASSERT_TRUE(echo) << i;
        EXPECT_EQ(echo->payload, payload);
    }
    EXPECT_TRUE(wt.bridge.wait_for_line(peer + " client moved to " + moved.to_string()));
    EXPECT_FALSE(client->wait_end(100ms)) << describe(client->wait_end(0ms));
}

}  // namespace
}  // namespace e2e
