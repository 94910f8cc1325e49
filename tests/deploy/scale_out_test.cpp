// Three bridges behind the shipped balancer recipe: connections spread over
// them, a lost bridge takes down only its own connections, and a bridge that
// comes back gets the new connections until it holds its share.
#include "balancer.hpp"
#include "harness.hpp"
#include "raw_client.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace deploy {
namespace {

using namespace e2e;

// Each connection through the balancer holds a descriptor here and two in
// nginx, which inherits this limit.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A WebSocket client through the balancer, past its handshake, and the
// bridge that serves it.
struct Session {
    std::unique_ptr<RawClient> client;
    int bridge = -1;
};

class ScaleOut : public ::testing::Test {
protected:
    ScaleOut() {
        raise_descriptor_limit();
        for (auto& bridge : bridges) bridge = std::make_unique<Bridge>(options());
        balancer = std::make_unique<Balancer>(
            std::vector<std::uint16_t>{bridges[0]->port(), bridges[1]->port(), bridges[2]->port()});
    }

    // The recipe's balancer sends a PROXY protocol header.
    static Bridge::Options options(std::uint16_t port = 0) {
        return {.args = {"--listen", "127.0.0.1:" + std::to_string(port), "--proxy-protocol"}};
    }

    Session open(const std::string& tag) {
        Session session{std::make_unique<RawClient>(balancer->port())};
        const auto reply = session.client->handshake(hello(server.login_port(), server.world_port()));
        EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << tag << ": " << reply;
        session.bridge = relay(*session.client, tag);
        // Each bridge knows the client by its own address and port, not the balancer's.
        if (session.bridge >= 0) {
            EXPECT_TRUE(bridges[session.bridge]->has_line(session.client->peer() + " routing to "))
                << tag << ": " << session.client->peer() << " not named by bridge " << session.bridge;
        }
        return session;
    }

    // One datagram to the game server and its answer back; returns the
    // bridge whose UDP socket carried them, or -1.
    int relay(RawClient& client, const std::string& payload) {
        client.send(masked(0x82, frame_of(server.login_port(), payload)));
        const auto datagram = server.receive(0);
        if (!datagram) {
            ADD_FAILURE() << payload << ": no datagram reached the game server";
            return -1;
        }
        EXPECT_EQ(datagram->data, payload);
        server.send(0, payload + " answered", datagram->source_port);
        const auto frame = client.next_frame();
        if (!frame) {
            ADD_FAILURE() << payload << ": no answer reached the client";
            return -1;
        }
        EXPECT_EQ(frame->opcode, 2);
        EXPECT_EQ(frame->payload, frame_of(server.login_port(), payload + " answered"));
        return bridge_of(datagram->source_port);
    }

    // The running bridge that logged binding this UDP port; its log line
    // reaches the test through a pipe, shortly after the bridge wrote it.
    int bridge_of(std::uint16_t udp_port) {
        const std::string needle = "udp socket bound to Some(0.0.0.0:" + std::to_string(udp_port) + ")";
        std::vector<int> found;
        eventually([&] {
            found.clear();
            for (int i = 0; i < 3; ++i)
                if (bridges[i] && bridges[i]->has_line(needle)) found.push_back(i);
            return !found.empty();
        });
        if (found.size() != 1) {
            ADD_FAILURE() << "UDP port " << udp_port << " found in the logs of " << found.size() << " bridges";
            return -1;
        }
        return found.front();
    }

    std::array<std::unique_ptr<Bridge>, 3> bridges;
    std::unique_ptr<Balancer> balancer;
    UdpServer server;
};

TEST_F(ScaleOut, ConnectionsSpreadAndALostBridgeTakesOnlyItsOwn) {
    constexpr int CONNECTIONS = 300;
    std::vector<Session> sessions;
    std::array<int, 3> held{};
    for (int i = 0; i < CONNECTIONS; ++i) {
        sessions.push_back(open("first " + std::to_string(i)));
        ASSERT_GE(sessions.back().bridge, 0) << "connection " << i;
        ++held[sessions.back().bridge];
    }
    // Opened one after another, least connections deals them out evenly.
    for (int b = 0; b < 3; ++b) {
        EXPECT_GE(held[b], CONNECTIONS / 3 - 10) << "bridge " << b;
        EXPECT_LE(held[b], CONNECTIONS / 3 + 10) << "bridge " << b;
    }

    constexpr int LOST = 1;
    bridges[LOST].reset();  // SIGKILL
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        if (sessions[i].bridge == LOST) {
            EXPECT_TRUE(sessions[i].client->sees_end_of_stream()) << "connection " << i << " to the lost bridge";
        } else {
            EXPECT_EQ(relay(*sessions[i].client, "again " + std::to_string(i)), sessions[i].bridge)
                << "connection " << i;
        }
    }

    // The balancer retries a refused connect on another bridge: the client
    // never sees the lost one.
    std::array<int, 3> taken{};
    for (int i = 0; i < 60; ++i) {
        auto session = open("after " + std::to_string(i));
        ASSERT_GE(session.bridge, 0) << "new connection " << i;
        ++taken[session.bridge];
        sessions.push_back(std::move(session));
    }
    EXPECT_GT(taken[0], 0);
    EXPECT_GT(taken[2], 0);
}

TEST_F(ScaleOut, ADeadBridgeIsLeftOutAndOnReturnGetsNewConnectionsFirst) {
    std::vector<Session> sessions;
    for (int i = 0; i < 30; ++i) {
        sessions.push_back(open("first " + std::to_string(i)));
        ASSERT_GE(sessions.back().bridge, 0);
    }
    constexpr int DEAD = 1;
    const auto dead_port = bridges[DEAD]->port();
    bridges[DEAD].reset();
    for (auto& session : sessions) {
        if (session.bridge == DEAD) {
            EXPECT_TRUE(session.client->sees_end_of_stream());
        }
    }

    // Holding the fewest connections, the dead bridge is the first choice of
    // each new one until a failed connect marks it down.
    constexpr int WHILE_DEAD = 10;
    for (int i = 0; i < WHILE_DEAD; ++i) {
        sessions.push_back(open("while dead " + std::to_string(i)));
        ASSERT_GE(sessions.back().bridge, 0);
        EXPECT_NE(sessions.back().bridge, DEAD);
    }
    const auto log = balancer->error_log();
    const std::string dead_upstream = "upstream: \"127.0.0.1:" + std::to_string(dead_port) + "\"";
    int failed_connects = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find("connect() failed") != std::string::npos && line.find(dead_upstream) != std::string::npos)
            ++failed_connects;
    EXPECT_GE(failed_connects, 1) << log;
    EXPECT_LT(failed_connects, WHILE_DEAD) << "tried by every new connection: not marked down\n" << log;
    EXPECT_NE(log.find("upstream server temporarily disabled"), std::string::npos) << log;

    bridges[DEAD] = std::make_unique<Bridge>(options(dead_port));
    // Once its fail_timeout has passed, the next connection tries it again.
    bool returned = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (int i = 0; !returned && std::chrono::steady_clock::now() < deadline; ++i) {
        sessions.push_back(open("returning " + std::to_string(i)));
        ASSERT_GE(sessions.back().bridge, 0);
        returned = sessions.back().bridge == DEAD;
        if (!returned) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(returned) << "the bridge that came back got no connection within 20 s";

    // It holds one connection, the others fifteen or more each: least
    // connections sends it every new one (taking turns would send a third).
    for (int i = 0; i < 10; ++i) {
        sessions.push_back(open("after return " + std::to_string(i)));
        EXPECT_EQ(sessions.back().bridge, DEAD) << "connection " << i << " after the return";
    }
}

}  // namespace
}  // namespace deploy
