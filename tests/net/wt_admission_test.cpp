// WebTransport admission in process: the CONNECT held to the origin policy
// and the limits, the hello by the same steps as over WebSocket, the
// handshake's deadline.
#include "net/in_process_wt_bridge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;
using testkit::SessionEnd;

std::size_t failures_in(LoopData& loop, HandshakeStage stage) {
    return loop.metrics.handshake_failures[static_cast<std::size_t>(stage)].get();
}

// The reply a WebSocket client gets for the hello `text`.
std::string websocket_reply(const std::string& text) {
    InProcessBridge bridge;
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect(bridge.endpoint());
    upgrade(socket);
    asio::write(socket, asio::buffer(client_frame(0x1, text)));
    return read_frame(socket);
}

TEST(WtAdmission, ASessionRelaysBothWays) {
    log::init_from_env();
    InProcessWtBridge bridge;
    auto client = bridge.relaying_client();
    ASSERT_TRUE(client);
    for (const std::string& payload : {std::string("ping"), std::string(1500, 'x')}) {
        ASSERT_TRUE(client->send_frame(bridge.game_server_port(), payload));
        const auto echoed = client->next_frame();
        ASSERT_TRUE(echoed);
        EXPECT_EQ(echoed->port, bridge.game_server_port());
        EXPECT_EQ(echoed->payload, payload);
    }
    EXPECT_TRUE(bridge.on_worker([](LoopData& loop) {
        return loop.metrics.wt_sessions_relaying.get() == 1 && loop.metrics.connections_open.get() == 0;
    })) << "counted apart from WebSocket connections";
}

// Every hello a WebSocket client gets a failure reply for gets the same
// reply, byte for byte, over WebTransport; then the session is closed.
TEST(WtAdmission, BadHellosGetTheWebSocketReplyThenTheClose) {
    const std::vector<std::string> hellos = {
        "hello",
        R"({"v":1,"login_port":9000})",
        R"({"v":2,"host":"127.0.0.1","login_port":9000})",
        R"({"v":1,"host":"","login_port":9000})",
        R"({"v":1,"host":"127.0.0.1","login_port":9000,"world_port":9000})",
        R"({"v":1,"host":"127.0.0.1","login_port":0})",
        R"([1,"127.0.0.1"])",
    };
    InProcessWtBridge bridge;
    for (const auto& text : hellos) {
        SCOPED_TRACE(text);
        const std::string expected = websocket_reply(text);
        ASSERT_NE(expected.find(R"("ok":false)"), std::string::npos) << expected;
        auto client = bridge.connect();
        ASSERT_TRUE(client) << client.error().one_line();
        ASSERT_EQ((*client)->status(), 200);
        const auto reply = (*client)->hello(text);
        ASSERT_TRUE(reply) << reply.error().one_line();
        EXPECT_EQ(*reply, expected);
        EXPECT_TRUE((*client)->wait_end()) << "the session outlived its failure reply";
    }
    EXPECT_TRUE(bridge.eventually([&](LoopData& loop) {
        return failures_in(loop, HandshakeStage::handshake) == hellos.size() && loop.connections.size() == 0;
    }));
}

// A page from elsewhere is refused at its CONNECT, before any hello, and
// counted as the policy's; one allowed, or a client with no origin, is served.
TEST(WtAdmission, AForeignOriginIsRefusedAtTheConnect) {
    Cli cli;
    cli.allow_origins = {*Origin::parse("https://game.example")};
    InProcessWtBridge bridge(cli);
    auto refused = bridge.connect("https://evil.example");
    ASSERT_TRUE(refused) << refused.error().one_line();
    EXPECT_EQ((*refused)->status(), 403);
    EXPECT_TRUE((*refused)->wait_end());
    for (const std::optional<std::string>& origin : {std::optional<std::string>("https://game.example"),
                                                     std::optional<std::string>()}) {
        auto served = bridge.connect(origin);
        ASSERT_TRUE(served);
        EXPECT_EQ((*served)->status(), 200);
    }
    EXPECT_EQ(bridge.on_worker([](LoopData& loop) { return failures_in(loop, HandshakeStage::policy); }), 1u);
}

// A session past a limit is refused at its first packet, counted apart;
// the places are the ones WebSocket connections take, and one given back is
// taken again.
TEST(WtAdmission, TheConnectionLimitsHoldTheSessionsWithTheConnections) {
    struct Case {
        const char* name;
        Cli cli;
        RefusalReason refused_for;
    };
    Cli limited, per_address;
    limited.max_connections = 2;
    per_address.max_connections_per_ip = 2;
    for (const auto& [name, cli, refused_for] :
         {Case{"max-connections", limited, RefusalReason::limit},
          Case{"max-connections-per-ip", per_address, RefusalReason::per_ip_limit}}) {
        SCOPED_TRACE(name);
        InProcessWtBridge bridge(cli);
        // A WebSocket connection's place, as its accept would take it.
        bridge.on_worker([](LoopData& loop) {
            const auto key = AddressKey::of(address_bytes(asio::ip::address_v4::loopback()));
            return loop.shared.limit ? loop.shared.limit->try_take() : loop.shared.per_address->try_take(key);
        });
        auto first = bridge.relaying_client();
        ASSERT_TRUE(first);
        EXPECT_FALSE(bridge.connect("https://localhost", 1s)) << "served beyond the limit";
        EXPECT_GE(bridge.on_worker([&](LoopData& loop) {
            return loop.metrics.wt_refused[static_cast<std::size_t>(refused_for)].get();
        }),
                  1u);
        first->close(0, "");
        ASSERT_TRUE(first->wait_end());
        EXPECT_TRUE(bridge.eventually([](LoopData& loop) { return loop.connections.size() == 0; }));
        auto again = bridge.connect();
        ASSERT_TRUE(again) << again.error().one_line();
        EXPECT_EQ((*again)->status(), 200);
    }
}

// From the QUIC accept to the reply: a session that says nothing is closed
// at the deadline, counted as timed out.
TEST(WtAdmission, TheHandshakeDeadlineEndsASilentSession) {
    Cli cli;
    cli.handshake_timeout_seconds = 2;
    InProcessWtBridge bridge(cli);
    bridge.hold_clock();
    auto silent = bridge.connect();
    ASSERT_TRUE(silent);
    ASSERT_EQ((*silent)->status(), 200);
    bridge.advance_clock(1900ms);
    EXPECT_FALSE((*silent)->wait_end(200ms)) << "ended before its deadline";
    bridge.advance_clock(100ms);
    EXPECT_TRUE((*silent)->wait_end());
    // Whatever the close still waits for, the sweep's bound ends the wait.
    bridge.advance_clock(1s);
    EXPECT_TRUE(bridge.eventually([](LoopData& loop) {
        return loop.metrics.timeouts[static_cast<std::size_t>(TimeoutPhase::handshake)].get() == 1 &&
               failures_in(loop, HandshakeStage::handshake) == 1 && loop.connections.size() == 0;
    }));
}

// A hello is held to the room of the input budget as a WebSocket message is.
TEST(WtAdmission, AHelloOverTheInputBudgetFailsTheHandshake) {
    Cli cli;
    cli.max_buffered_input = 64;
    InProcessWtBridge bridge(cli);
    auto client = bridge.connect();
    ASSERT_TRUE(client);
    const auto reply = (*client)->hello(R"({"v":1,"host":")" + std::string(100, 'a') + R"(","login_port":9000})");
    ASSERT_TRUE(reply) << reply.error().one_line();
    EXPECT_EQ(*reply, R"({"v":1,"ok":false,"error":"read the hello stream: message too big for the memory budget"})");
    EXPECT_TRUE((*client)->wait_end());
    EXPECT_TRUE(bridge.eventually([](LoopData& loop) {
        return loop.shared.input_budget->used() == 0 && loop.shared.input_budget->refusals() == 1;
    }));
}

}  // namespace
}  // namespace qm
