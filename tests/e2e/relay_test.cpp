// Relaying after a successful handshake, both ways, and how a connection ends.
#include "harness.hpp"
#include "raw_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace e2e {
namespace {

std::string peer_of(const WsClient& client) { return "[127.0.0.1:" + std::to_string(client.local_port()) + "]"; }

// A bridge, a game server and one client past its handshake.
class Relay : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so tests can rely on `peer` and
    // `bridge_udp_port` being set.
    void SetUp() override {
        client.emplace(bridge.port());
        const auto reply = client->handshake(hello(server.login_port(), server.world_port()));
        ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
        peer = peer_of(*client);
        // The bridge's UDP port, learned from the first datagram it relays.
        client->send_frame(server.login_port(), "hello");
        // Index 0 is the login port and 1 the world port throughout these tests. Taking this
        // datagram here also keeps it from being mistaken for a later one.
        auto first = server.receive(0);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->data, "hello");
        bridge_udp_port = first->source_port;
    }

    // The next message from the bridge, split into port and payload.
    std::pair<std::uint16_t, std::string> next_frame() {
        auto [ec, message] = client->read();
        // EXPECT, because ASSERT can only be used in functions that return void.
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_FALSE(message.text);
        // A message without room for a port becomes port 0 with no payload, which fails the
        // caller's comparison instead of reading past the end.
        if (message.data.size() < 2) return {0, ""};
        // The port is in network byte order: bytes 0x1F 0x90 give 0x1F00 | 0x90 = 8080. Where char
        // is signed, 0x90 would be negative and spoil the high byte, hence the casts.
        const auto port = static_cast<std::uint16_t>((static_cast<unsigned char>(message.data[0]) << 8) |
                                                     static_cast<unsigned char>(message.data[1]));
        return {port, message.data.substr(2)};
    }

    // Waits for the log line, then expects the next read to fail; a message relayed after all
    // would make that read succeed. Errors from the relay name the peer themselves, so callers
    // pass text that begins with it and the expected line holds it twice.
    void expect_connection_ended(const std::string& error) {
        EXPECT_TRUE(bridge.wait_for_line(peer + " connection ended: " + error)) << error;
        auto [ec, message] = client->read();
        EXPECT_TRUE(ec) << "connection should be gone";
    }

    // Members are destroyed in reverse order, so the client and the game server go while the
    // bridge is still there.
    Bridge bridge{Bridge::Options{.env = {{"QUELLMARSH_LOG", "trace"}}}};
    UdpServer server;
    std::optional<WsClient> client;
    std::string peer;
    // Where the game server sends its datagrams to, and the source port expected on those it
    // receives.
    std::uint16_t bridge_udp_port = 0;
};

// Alternates between the ports with payloads from empty up to 4096 bytes, the largest the bridge
// accepts.
TEST_F(Relay, FramesGoToTheirPortsAndEmptyFrameSendsEmptyDatagram) {
    const struct {
        int which;
        std::string payload;
    } sends[] = {{1, "world-1"}, {0, "login-2"}, {1, ""}, {0, random_bytes(4096, 7)}, {1, "x"}};
    for (const auto& s : sends) {
        client->send_frame(s.which == 0 ? server.login_port() : server.world_port(), s.payload);
        auto got = server.receive(s.which);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, s.payload);
        // The same source port for both destinations shows that one UDP socket serves the whole
        // connection.
        EXPECT_EQ(got->source_port, bridge_udp_port);
    }
    EXPECT_TRUE(bridge.wait_for_line(peer + " ws→udp 0 bytes → 127.0.0.1:" + std::to_string(server.world_port())));
}

// The way back: an empty datagram must still arrive, as a message that holds nothing but its two
// port bytes.
TEST_F(Relay, DatagramsComeBackFramedBehindTheirSourcePort) {
    const struct {
        int which;
        std::string payload;
    } sends[] = {{0, "from-login"}, {1, "from-world"}, {1, ""}, {0, random_bytes(4096, 3)}};
    for (const auto& s : sends) {
        server.send(s.which, s.payload, bridge_udp_port);
        auto [port, payload] = next_frame();
        EXPECT_EQ(port, s.which == 0 ? server.login_port() : server.world_port());
        EXPECT_EQ(payload, s.payload);
    }
    EXPECT_TRUE(bridge.wait_for_line(peer + " udp→ws 4096 bytes ← 127.0.0.1:" + std::to_string(server.login_port())));
}

TEST_F(Relay, DatagramFromForeignPortIsDroppedAndNextOneArrives) {
    const int stranger = bind_udp();
    const std::string stranger_text = "127.0.0.1:" + std::to_string(local_port(stranger));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(bridge_udp_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(stranger, "bad", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Waiting for this line before sending "good" makes sure the stray datagram has been dealt
    // with. Had it been relayed, "bad" would be the first frame read below.
    EXPECT_TRUE(bridge.wait_for_line(peer + " dropping datagram from " + stranger_text +
                                     ": source port not on allowlist (login=" + std::to_string(server.login_port()) +
                                     ", world=" + std::to_string(server.world_port()) + ")"));
    ::close(stranger);
    server.send(1, "good", bridge_udp_port);
    EXPECT_EQ(next_frame().second, "good");
}

TEST_F(Relay, DatagramFromForeignAddressIsDropped) {
    // Port 0 lets the system choose. That port is foreign too, yet the line expected below names
    // the address, so the address is what the bridge reports.
    const int stranger = bind_udp(0, "127.0.0.2");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(bridge_udp_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(stranger, "bad", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    EXPECT_TRUE(bridge.wait_for_line(peer + " dropping datagram from unexpected source ip 127.0.0.2: expected 127.0.0.1"));
    ::close(stranger);
    server.send(0, "good", bridge_udp_port);
    EXPECT_EQ(next_frame().second, "good");
}

// A largest frame leaves as one WebSocket frame: split in two, its second
// half would wait ~40 ms for the client's delayed ACK on every round trip.
// The bound is generous; only such a stall can break it.
TEST_F(Relay, LargestFramesRoundTripWithoutStalling) {
    server.start_echo();
    const auto payload = random_bytes(4096, 11);
    constexpr int ROUND_TRIPS = 25;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUND_TRIPS; ++i) {
        client->send_frame(server.world_port(), payload);
        auto [port, echoed] = next_frame();
        ASSERT_EQ(port, server.world_port());
        // ASSERT stops at the first bad round trip instead of failing up to 25 times over.
        ASSERT_EQ(echoed, payload);
    }
    // 25 round trips at 20 ms allow 500 ms; a stall of 40 ms on each would take a full second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, ROUND_TRIPS * 20ms);
}

TEST_F(Relay, PingIsAnsweredAndRelayGoesOn) {
    client->ping("abc");
    // Gives the client a message to read behind the ping; the control frames are looked at only
    // once that read has returned.
    server.send(0, "after-ping", bridge_udp_port);
    EXPECT_EQ(next_frame().second, "after-ping");
    const auto control = client->control_frames();
    EXPECT_NE(std::find(control.begin(), control.end(), "pong:abc"), control.end());
    client->send_frame(server.world_port(), "still");
    EXPECT_EQ(server.receive(1)->data, "still");
}

TEST_F(Relay, ClientCloseIsAnsweredAndConnectionCloses) {
    client->close();  // completes only once the bridge answers with its own close
    EXPECT_TRUE(bridge.wait_for_line(peer + " received ws close"));
    EXPECT_TRUE(bridge.wait_for_line(peer + " connection closed"));
    // The half that carries frames to UDP must also have finished without an error.
    EXPECT_TRUE(bridge.wait_for_line(peer + " ws→udp half exited: Ok(())"));
}

TEST_F(Relay, ClientVanishingEndsConnectionNormally) {
    // No close() beforehand: the line must still be "connection closed", as after a close
    // handshake, and not "connection ended".
    client.reset();
    EXPECT_TRUE(bridge.wait_for_line(peer + " connection closed"));
}

// Every way a client's message can end the connection; nothing is relayed,
// and the client is told why in a close before the end.
struct Ending {
    std::string name;
    // Sends the single message that is to end the connection.
    std::function<void(WsClient&, const UdpServer&)> send;
    // A function, not a string, because the expected text contains ports known only once the
    // client and server exist.
    std::function<std::string(const std::string& peer, const UdpServer&)> error;
    // The code and, below it, the text that the client must find in the bridge's close frame.
    std::uint16_t status;
    std::string reason;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

// WithParamInterface adds the parameter to the existing fixture; TestWithParam would bring in a
// second ::testing::Test base.
class RelayEnding : public Relay, public ::testing::WithParamInterface<Ending> {};

// The order counts: the failing read inside expect_connection_ended is what takes in the close
// frame, so the code and reason are compared after it.
TEST_P(RelayEnding, EndsConnectionWithACloseAndSendsNothing) {
    GetParam().send(*client, server);
    expect_connection_ended(GetParam().error(peer, server));
    // Kept as the close frame arrived, whatever the teardown behind it did.
    EXPECT_EQ(client->stream().reason().code, GetParam().status);
    const auto& reason = client->stream().reason().reason;
    EXPECT_EQ(std::string(reason.data(), reason.size()), GetParam().reason);
    // SetUp has already received its "hello", so a datagram found here would come from the message
    // under test. Success means waiting out both timeouts, hence the short 100 ms.
    EXPECT_FALSE(server.receive(0, 100ms));
    EXPECT_FALSE(server.receive(1, 100ms));
}

// Fixed texts for the client; the details, such as the ports or the actual size, appear in the log
// line.
const std::string NOT_ROUTED = "destination port not routed";
const std::string TEXT = "text messages are not part of the protocol";
const std::string TOO_SHORT = "message shorter than its 2-byte port";
const std::string TOO_BIG = "datagram over 4096 bytes";

// The form the log uses for the two permitted ports, such as (login=4000, world=4001).
std::string allowlist(const UdpServer& s) {
    return "(login=" + std::to_string(s.login_port()) + ", world=" + std::to_string(s.world_port()) + ")";
}

// The cases sit just outside what is accepted: 0 and 1 bytes cannot hold a port, and 4097 is one
// byte over the payload limit. An empty text message is refused for its type, an empty binary one
// for its length.
INSTANTIATE_TEST_SUITE_P(
    Relay, RelayEnding,
    ::testing::Values(
        Ending{"PortZero", [](WsClient& c, const UdpServer&) { c.send_frame(0, "x"); },
               [](const std::string& p, const UdpServer& s) {
                   return p + " ws frame destination port 0 not on allowlist " + allowlist(s);
               },
               1008, NOT_ROUTED},
        Ending{"ThirdPort", [](WsClient& c, const UdpServer& s) { c.send_frame(s.world_port() + 1, "x"); },
               [](const std::string& p, const UdpServer& s) {
                   return p + " ws frame destination port " + std::to_string(s.world_port() + 1) +
                          " not on allowlist " + allowlist(s);
               },
               1008, NOT_ROUTED},
        Ending{"Text", [](WsClient& c, const UdpServer&) { c.send_text("{}"); },
               [](const std::string& p, const UdpServer&) {
                   return p + " post-handshake non-binary ws frame is not part of the protocol";
               },
               1003, TEXT},
        Ending{"EmptyText", [](WsClient& c, const UdpServer&) { c.send_text(""); },
               [](const std::string& p, const UdpServer&) {
                   return p + " post-handshake non-binary ws frame is not part of the protocol";
               },
               1003, TEXT},
        Ending{"Empty", [](WsClient& c, const UdpServer&) { c.send_binary(""); },
               [](const std::string& p, const UdpServer&) {
                   return p + " decode ws frame: ws frame too short: 0 bytes (need at least 2 for port prefix)";
               },
               1002, TOO_SHORT},
        Ending{"TooShort", [](WsClient& c, const UdpServer&) { c.send_binary("x"); },
               [](const std::string& p, const UdpServer&) {
                   return p + " decode ws frame: ws frame too short: 1 bytes (need at least 2 for port prefix)";
               },
               1002, TOO_SHORT},
        Ending{"Oversized",
               [](WsClient& c, const UdpServer& s) { c.send_frame(s.login_port(), std::string(4097, 'x')); },
               [](const std::string& p, const UdpServer&) {
                   // The size counts the payload alone; with its port the message is 4099 bytes
                   // long.
                   return p + " decode ws frame: ws frame payload 4097 bytes exceeds MAX_PACKET_BYTES=4096";
               },
               1009, TOO_BIG}),
    [](const auto& info) { return info.param.name; });

// One byte over the limit and still received whole, so the log gives the true size.
TEST_F(Relay, OversizedDatagramsEndConnectionWithEncodeError) {
    server.send(1, std::string(4097, 'x'), bridge_udp_port);
    expect_connection_ended(peer + " encode ws frame from 127.0.0.1:" + std::to_string(server.world_port()) +
                            ": udp datagram 4097 bytes exceeds MAX_PACKET_BYTES=4096");
}

TEST_F(Relay, DatagramBeyondBufferArrivesCutAndEndsConnection) {
    // Of 5000 bytes the bridge sees 4098, because UDP discards what does not fit the receiver's
    // buffer. That is still above 4096, so a cut datagram cannot pass for a valid one.
    server.send(0, std::string(5000, 'x'), bridge_udp_port);
    expect_connection_ended(peer + " encode ws frame from 127.0.0.1:" + std::to_string(server.login_port()) +
                            ": udp datagram 4098 bytes exceeds MAX_PACKET_BYTES=4096");
}

TEST_F(Relay, EndedConnectionReleasesItsDescriptors) {
    // Taken while the connection is open, so the bridge's other descriptors cancel out in the
    // comparison.
    const auto with_connection = open_fds(bridge.pid());
    client->send_frame(0, "x");
    expect_connection_ended(peer + " ws frame destination port 0");
    client.reset();
    // The TCP stream and the UDP socket: two descriptors fewer.
    for (int i = 0; i < 100 && open_fds(bridge.pid()) != with_connection - 2; ++i) std::this_thread::sleep_for(10ms);
    // The loop above retries for about 100 × 10 ms = 1 s, as the descriptors may be released after
    // the log line appears; this check then decides.
    EXPECT_EQ(open_fds(bridge.pid()), with_connection - 2);
}

// A game server reached over IPv6: the connection's socket is bound in the
// server's family, so both directions work and the source checks still hold.
TEST(RelayOverIpv6, RelaysBothWaysAndDropsForeignPort) {
    Bridge bridge{Bridge::Options{.env = {{"QUELLMARSH_LOG", "trace"}}}};
    UdpServer server("::1");
    WsClient client(bridge.port());
    const auto login = std::to_string(server.login_port());
    const auto world = std::to_string(server.world_port());
    EXPECT_EQ(client.handshake(hello(server.login_port(), server.world_port(), "::1")),
              "{\"v\":1,\"ok\":true,\"ip\":\"::1\",\"login_port\":" + login + ",\"world_port\":" + world + "}");
    const auto peer = peer_of(client);
    // The system picks the port, so the expected text stops just before it.
    EXPECT_TRUE(bridge.wait_for_line(peer + " udp socket bound to Some([::]:"));

    client.send_frame(server.login_port(), "to-login");
    const auto at_login = server.receive(0);
    ASSERT_TRUE(at_login);
    EXPECT_EQ(at_login->data, "to-login");
    client.send_frame(server.world_port(), "to-world");
    const auto at_world = server.receive(1);
    ASSERT_TRUE(at_world);
    EXPECT_EQ(at_world->data, "to-world");
    // Both ports were reached from one socket, as over IPv4.
    EXPECT_EQ(at_world->source_port, at_login->source_port);

    // A second server on the same address serves as the sender, so only its port is foreign and
    // the port check has to catch it.
    UdpServer stranger("::1");
    stranger.send(0, "stray", at_login->source_port);
    EXPECT_TRUE(bridge.wait_for_line(peer + " dropping datagram from [::1]:" + std::to_string(stranger.login_port()) +
                                     ": source port not on allowlist (login=" + login + ", world=" + world + ")"));
    server.send(1, "back", at_login->source_port);
    auto [ec, message] = client.read();
    ASSERT_FALSE(ec) << ec.message();
    // Compares the whole message, with the two port bytes in front of the payload.
    EXPECT_EQ(message.data, frame_of(server.world_port(), "back"));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// With --busy-poll the workers spin only while traffic keeps coming: the
// relay is as always, and a bridge whose traffic has stopped goes back to
// sleep instead of spinning on.
TEST(BusyPoll, RelaysAndSleepsOnceTrafficStops) {
    UdpServer server;
    server.start_echo();
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--busy-poll", "20000"}});
    RawClient client(bridge.port());
    ASSERT_NE(client.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
    // One message is under way at a time, and the number in it makes a late or repeated echo fail
    // the comparison.
    for (int i = 0; i < 200; ++i) {
        const auto payload = frame_of(server.login_port(), "spin " + std::to_string(i));
        client.send(masked(0x82, payload));
        const auto echo = client.next_frame();
        ASSERT_TRUE(echo) << i;
        ASSERT_EQ(echo->payload, payload);
    }

    // Well past the busy-poll time: a worker that never blocked would burn
    // the whole second (or one per worker).
    std::this_thread::sleep_for(100ms);
    const auto before = cpu_ticks(bridge.pid());
    std::this_thread::sleep_for(1s);
    const auto idle_ticks = cpu_ticks(bridge.pid()) - before;
    // Half a second of CPU time: at 100 ticks a second the limit is 50, while a single worker
    // spinning throughout would use about 100.
    EXPECT_LT(idle_ticks, static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)) / 2)
        << idle_ticks << " ticks of CPU in an idle second";
}

}  // namespace
}  // namespace e2e
