// A WebTransport session's relay and lifetime in process: the faults that
// end it as they end a WebSocket connection, the sweep's idle timeout and
// ping, the graceful stop, a client that moves, a session resumed.
#include "net/in_process_wt_bridge.hpp"

#include "testkit/resume_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using namespace std::chrono_literals;
using testkit::SendPath;
using testkit::SessionEnd;

std::string frame_to(std::uint16_t port, std::string_view payload) {
    std::string frame{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    return frame.append(payload);
}

void expect_closed_with(BlockingWebTransportClient& client, std::uint32_t code, std::string_view reason) {
    const auto end = client.wait_end();
    ASSERT_TRUE(end) << "the session did not end";
    EXPECT_EQ(end->how, SessionEnd::How::capsule) << testkit::to_string(end->how);
    EXPECT_EQ(end->code, code);
    EXPECT_EQ(end->reason, reason);
}

// Each frame that ends a WebSocket connection ends the session with the
// code and reason of that connection's close.
TEST(WtRelay, AClientFaultClosesTheSessionAsTheWebSocketCloseWould) {
    struct Case {
        const char* name;
        std::function<std::string(std::uint16_t game_port)> frame;
        SendPath path;
        std::uint32_t code;
        std::string_view reason;
    };
    const Case cases[] = {
        {"one byte", [](std::uint16_t) { return std::string("x"); }, SendPath::datagram, 1002,
         "message shorter than its 2-byte port"},
        {"port not routed", [](std::uint16_t port) { return frame_to(port + 2, "x"); }, SendPath::datagram, 1008,
         "destination port not routed"},
    };
    InProcessWtBridge bridge;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = bridge.relaying_client();
        ASSERT_TRUE(client);
        const auto sent = client->send_frame_bytes(c.frame(bridge.game_server_port()), c.path);
        ASSERT_TRUE(sent) << sent.error().one_line();
        expect_closed_with(*client, c.code, c.reason);
        EXPECT_FALSE(client->next_frame(100ms)) << "relayed after its fault";
    }
    EXPECT_TRUE(bridge.eventually([](LoopData& loop) { return loop.connections.size() == 0; }));
}

// A datagram from the game server over the bridge's limit ends the
// session, as it ends a WebSocket connection, with a close that says the
// server's side failed; the session leaves its worker.
TEST(WtRelay, AServerDatagramOverTheLimitEndsTheSession) {
    InProcessWtBridge bridge;
    auto client = bridge.relaying_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_frame(bridge.game_server_port(), "hello"));
    ASSERT_TRUE(client->next_frame());
    bridge.game_server_sends(std::string(4097, 'x'));
    expect_closed_with(*client, 1011, "");
    EXPECT_TRUE(bridge.eventually([](LoopData& loop) {
        return loop.connections.size() == 0 && loop.metrics.wt_sessions_relaying.get() == 0;
    }));
}

// The sweep pings a session gone quiet (a QUIC PING) and closes it at the
// idle timeout with 1001 "idle timeout"; frames from the client keep it.
TEST(WtRelay, TheSweepPingsAQuietSessionThenEndsItAtTheIdleTimeout) {
    Cli cli;
    cli.idle_timeout_seconds = 4;
    cli.ping_interval_seconds = 1;
    InProcessWtBridge bridge(cli);
    bridge.hold_clock();
    auto client = bridge.relaying_client();
    ASSERT_TRUE(client);
    const auto pings = [&] { return bridge.on_worker([](LoopData& loop) { return loop.metrics.pings_sent.get(); }); };
    bridge.advance_clock(1500ms);
    EXPECT_EQ(pings(), 1u);
    ASSERT_TRUE(client->send_frame(bridge.game_server_port(), "still here"));
    ASSERT_TRUE(client->next_frame());
    bridge.advance_clock(3500ms);
    EXPECT_FALSE(client->wait_end(200ms)) << "a frame did not count as heard from";
    bridge.advance_clock(1s);
    expect_closed_with(*client, 1001, "idle timeout");
    EXPECT_EQ(bridge.on_worker([](LoopData& loop) {
        return loop.metrics.timeouts[static_cast<std::size_t>(TimeoutPhase::idle)].get();
    }),
              1u);
}

// The graceful stop: GOAWAY, then every session, relaying or not yet past
// its hello, closed with 1001 "going away"; the worker empties.
TEST(WtRelay, TheStopSendsGoAwayThenClosesEverySessionGoingAway) {
    InProcessWtBridge bridge;
    auto relaying = bridge.relaying_client();
    ASSERT_TRUE(relaying);
    auto before_hello = bridge.connect();
    ASSERT_TRUE(before_hello);
    ASSERT_EQ((*before_hello)->status(), 200);
    bridge.stop_all();
    for (auto* client : {relaying.get(), before_hello->get()}) {
        EXPECT_TRUE(client->wait_go_away()) << "no GOAWAY";
        expect_closed_with(*client, 1001, "going away");
    }
    EXPECT_TRUE(bridge.eventually([](LoopData& loop) { return loop.connections.size() == 0; }));
}

// A player switching networks keeps relaying, over the same UDP socket, and
// its place under the per-address limit moves with it.
TEST(WtRelay, AClientThatMovesKeepsItsSessionAndItsPlace) {
    Cli cli;
    cli.max_connections_per_ip = 1;
    InProcessWtBridge bridge(cli);
    auto client = bridge.relaying_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_frame(bridge.game_server_port(), "before"));
    ASSERT_TRUE(client->next_frame());
    const auto before = client->local_address();
    ASSERT_TRUE(client->migrate());
    ASSERT_NE(client->local_address().port, before.port);
    for (int i = 0; i < 10; ++i) {
        const auto payload = "moved " + std::to_string(i);
        ASSERT_TRUE(client->send_frame(bridge.game_server_port(), payload));
        const auto echoed = client->next_frame();
        ASSERT_TRUE(echoed) << i;
        EXPECT_EQ(echoed->payload, payload);
    }
    EXPECT_FALSE(client->wait_end(100ms));
    EXPECT_EQ(bridge.on_worker([](LoopData& loop) { return loop.shared.per_address->addresses(); }), 1u);
    client->close(0, "");
    EXPECT_TRUE(bridge.eventually([](LoopData& loop) {
        return loop.connections.size() == 0 && loop.shared.per_address->addresses() == 0;
    })) << "the place was not given back where it had moved to";
}

// With a resume window, the reply carries a token; a client that went
// silent and was closed for it comes back with the token over
// WebTransport, to the same session.
TEST(WtRelay, ASessionItsClientLeftIsResumedByItsToken) {
    Cli cli;
    cli.resume_window_seconds = 30;
    cli.idle_timeout_seconds = 1;
    InProcessWtBridge bridge(cli);
    const std::string hello =
        R"({"v":1,"host":"127.0.0.1","login_port":)" + std::to_string(bridge.game_server_port()) + "}";
    std::optional<std::string> token;
    {
        auto first = bridge.connect();
        ASSERT_TRUE(first);
        const auto reply = (*first)->hello(hello);
        ASSERT_TRUE(reply);
        token = ::testkit::resume_token_of(*reply);
        ASSERT_TRUE(token) << *reply;
        ASSERT_TRUE((*first)->send_frame(bridge.game_server_port(), "first"));
        ASSERT_TRUE((*first)->next_frame());
    }  // gone without a word
    ASSERT_TRUE(bridge.eventually([](LoopData& loop) { return loop.kept.size() == 1; }));
    auto second = bridge.connect();
    ASSERT_TRUE(second);
    const auto reply = (*second)->hello(R"({"v":1,"host":"127.0.0.1","login_port":)" +
                                        std::to_string(bridge.game_server_port()) + R"(,"resume":")" + *token + "\"}");
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find(R"("ok":true)"), std::string::npos) << *reply;
    ASSERT_TRUE((*second)->send_frame(bridge.game_server_port(), "again"));
    const auto echoed = (*second)->next_frame();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->payload, "again");
    EXPECT_EQ(bridge.on_worker([](LoopData& loop) {
        return loop.metrics.resumes[static_cast<std::size_t>(ResumeResult::resumed)].get();
    }),
              1u);
}

}  // namespace
}  // namespace qm
