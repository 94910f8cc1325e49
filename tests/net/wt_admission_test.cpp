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

}  // namespace
}  // namespace qm
