// Many connections open at once on one bridge, each routed to its own game
// server: every connection relays its own traffic only, through its own UDP
// socket.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/resource.h>

#include <map>
#include <memory>
#include <set>

namespace e2e {
namespace {

constexpr int CONNECTIONS = 200;
constexpr int ROUNDS = 3;

// Each client holds a TCP socket and an io_context, each server two UDP
// sockets: far more descriptors than a default soft limit allows.
void raise_descriptor_limit() {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// Distinct per connection, round, direction and port, and of varying lengths,
// so a datagram that reached the wrong party cannot pass for the right one.
// fmt, not string operator+: GCC 12 warns -Wrestrict (falsely) on "c" + std::string&&.
std::string payload(int connection, int round, const char* direction, int which) {
    const auto seed = static_cast<unsigned>(((connection * ROUNDS + round) * 2 + which) * 2 + (direction[0] == 'u'));
    return fmt::format("c{}/r{}/{}{}:{}", connection, round, direction, which, random_bytes(seed % 61, seed));
}

std::uint16_t port_of(int which, const UdpServer& server) {
    return which == 0 ? server.login_port() : server.world_port();
}

TEST(Isolation, ConcurrentConnectionsRelayOnlyTheirOwnTrafficThroughDistinctSockets) {
    raise_descriptor_limit();
    Bridge bridge;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const auto remaining = [&] {
        return std::max<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()), 10ms);
    };

    std::vector<std::unique_ptr<UdpServer>> servers;
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < CONNECTIONS; ++i) servers.push_back(std::make_unique<UdpServer>());
    // Every connection is open before any of them says where it goes.
    for (int i = 0; i < CONNECTIONS; ++i) clients.push_back(std::make_unique<WsClient>(bridge.port()));

    for (int i = 0; i < CONNECTIONS; ++i) clients[i]->send_text(hello(servers[i]->login_port(), servers[i]->world_port()));
    for (int i = 0; i < CONNECTIONS; ++i) {
        auto [ec, reply] = clients[i]->read(remaining());
        ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
        ASSERT_EQ(reply.data, "{\"v\":1,\"ok\":true,\"ip\":\"127.0.0.1\",\"login_port\":" +
                                  std::to_string(servers[i]->login_port()) +
                                  ",\"world_port\":" + std::to_string(servers[i]->world_port()) + "}")
            << "connection " << i;
    }

    // The bridge's UDP port for each connection, as its server sees it.
    std::vector<std::uint16_t> bridge_port(CONNECTIONS, 0);
    for (int round = 0; round < ROUNDS; ++round) {
        // Client to server: all clients send before any server reads.
        for (int i = 0; i < CONNECTIONS; ++i)
            for (int which : {0, 1}) clients[i]->send_frame(port_of(which, *servers[i]), payload(i, round, "up", which));
        for (int i = 0; i < CONNECTIONS; ++i) {
            for (int which : {0, 1}) {
                auto got = servers[i]->receive(which, remaining());
                ASSERT_TRUE(got) << "connection " << i << " round " << round << ": nothing at port " << which;
                ASSERT_EQ(got->data, payload(i, round, "up", which)) << "connection " << i << " round " << round;
                if (bridge_port[i] == 0) bridge_port[i] = got->source_port;
                // One socket per connection: both ports see the same source, every round.
                ASSERT_EQ(got->source_port, bridge_port[i]) << "connection " << i << " round " << round;
            }
        }

        // Server to client: all servers send before any client reads.
        for (int i = 0; i < CONNECTIONS; ++i)
            for (int which : {0, 1}) servers[i]->send(which, payload(i, round, "down", which), bridge_port[i]);
        for (int i = 0; i < CONNECTIONS; ++i) {
            // The two datagrams come from two sockets; their order is not the point.
            std::map<std::uint16_t, std::string> got;
            for (int n = 0; n < 2; ++n) {
                auto [ec, message] = clients[i]->read(remaining());
                ASSERT_FALSE(ec) << "connection " << i << " round " << round << ": " << ec.message();
                ASSERT_FALSE(message.text);
                ASSERT_GE(message.data.size(), 2u);
                const auto port = static_cast<std::uint16_t>((static_cast<unsigned char>(message.data[0]) << 8) |
                                                             static_cast<unsigned char>(message.data[1]));
                got[port] = message.data.substr(2);
            }
            const std::map<std::uint16_t, std::string> expected{
                {servers[i]->login_port(), payload(i, round, "down", 0)},
                {servers[i]->world_port(), payload(i, round, "down", 1)}};
            ASSERT_EQ(got, expected) << "connection " << i << " round " << round;
        }
    }

    // Nothing beyond their own traffic reached the servers...
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < CONNECTIONS; ++i)
        for (int which : {0, 1})
            EXPECT_FALSE(servers[i]->receive(which, 0ms)) << "connection " << i << ": stray datagram at port " << which;
    // ...nor the clients: a stray datagram would arrive ahead of this last one.
    for (int i = 0; i < CONNECTIONS; ++i) servers[i]->send(1, "last-" + std::to_string(i), bridge_port[i]);
    for (int i = 0; i < CONNECTIONS; ++i) {
        auto [ec, message] = clients[i]->read(remaining());
        ASSERT_FALSE(ec) << "connection " << i << ": " << ec.message();
        EXPECT_EQ(message.data, frame_of(servers[i]->world_port(), "last-" + std::to_string(i))) << "connection " << i;
    }

    const std::set<std::uint16_t> distinct(bridge_port.begin(), bridge_port.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(CONNECTIONS)) << "connections share UDP source ports";
}

}  // namespace
}  // namespace e2e
