// How WebTransport sessions end and go on: the graceful stop's GOAWAY and
// 1001, the idle timeout, a certificate reloaded on SIGHUP, and resume
// across transports.
#include "raw_client.hpp"
#include "tool.hpp"
#include "webtransport_fixture.hpp"

#include "testkit/resume_reply.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// SIGTERM: every session, relaying or not yet past its hello, hears GOAWAY
// and then a close with 1001 "going away"; each has its closing line, and
// the process exits 0 once they are gone.
TEST(WebTransportStop, GoAwayThenGoingAwayForEverySessionAndExitZero) {
    UdpServer server;
    server.start_echo();
    WebTransportBridge wt({.extra = {"--shutdown-grace", "30"}});
    auto relaying = relaying_client(wt, server);
    ASSERT_TRUE(relaying);
    ASSERT_TRUE(relaying->send_frame(server.login_port(), "echo"));
    ASSERT_TRUE(relaying->next_frame());
    auto before_hello = wt.connect();
    ASSERT_TRUE(before_hello);
    ASSERT_EQ(before_hello->status(), 200);

    const auto signalled = Clock::now();
    wt.bridge.signal(SIGTERM);
    for (auto* client : {relaying.get(), before_hello.get()}) {
        EXPECT_TRUE(client->wait_go_away()) << "no GOAWAY";
        expect_closed_with(*client, 1001, "going away");
        EXPECT_TRUE(wt.bridge.wait_for_line(session_ended(client->peer_name(), "going away")));
    }
    EXPECT_EQ(wt.bridge.wait_exit(), 0);
    EXPECT_LT(Clock::now() - signalled, 10s) << "the stop waited for its grace period";
}

// A session with nothing from its client for the idle timeout is closed
// with 1001 "idle timeout", as a WebSocket connection is; one that keeps
// sending is not, though the game answers neither.
TEST(WebTransportIdle, ASilentClientIsClosedAtTheIdleTimeout) {
    constexpr auto IDLE = 2s;
    UdpServer server;
    WebTransportBridge wt({.extra = {"--idle-timeout", "2", "--ping-interval", "1"}});
    auto silent = relaying_client(wt, server);
    auto talking = relaying_client(wt, server);
    ASSERT_TRUE(silent && talking);
    const auto started = Clock::now();
    std::optional<SessionEnd> end;
    while (!(end = silent->wait_end(200ms)) && Clock::now() - started < IDLE + TIMEOUT)
        ASSERT_TRUE(talking->send_frame(server.login_port(), "still here"));
    ASSERT_TRUE(end) << "never closed";
    const auto took = Clock::now() - started;
    EXPECT_EQ(end->how, SessionEnd::How::capsule) << describe(end);
    EXPECT_EQ(end->code, 1001u);
    EXPECT_EQ(end->reason, "idle timeout");
    EXPECT_GE(took, IDLE - 200ms);
    EXPECT_LE(took, IDLE + 1500ms);
    EXPECT_TRUE(wt.bridge.wait_for_line(session_ended(silent->peer_name(), "no data from the client for 2 s")));
    EXPECT_FALSE(talking->wait_end(0ms)) << describe(talking->wait_end(0ms));
}

// SIGHUP reloads the certificate files for WebTransport as for wss: a new
// session is served the new certificate, an open one relays on.
TEST(WebTransportReload, ANewSessionSeesTheReloadedCertificate) {
    UdpServer server;
    server.start_echo();
    ScratchDir dir;
    const auto first = deploy::make_test_certificate(dir.path(), 2);
    WebTransportBridge wt({.certificate = first});
    auto open = relaying_client(wt, server);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->server_certificate_sha256(), wt.served);

    ScratchDir renewed_dir;
    const auto renewed = deploy::make_test_certificate(renewed_dir.path(), 3);
    deploy::write_file(first.fullchain, deploy::read_file(renewed.fullchain));
    deploy::write_file(first.privkey, deploy::read_file(renewed.privkey));
    const auto new_hash = *sha256_of_hex(renewed.leaf_sha256);
    ASSERT_NE(new_hash, *wt.served);
    wt.bridge.signal(SIGHUP);
    // Loaded for QUIC apart from wss: a session before this line meets the old one.
    ASSERT_TRUE(wt.bridge.wait_for_line("reloaded WebTransport certificate " + first.fullchain + " (sha256 " +
                                        renewed.leaf_sha256 + ")"));

    auto options = wt.client_options();
    options.quic.certificate_sha256 = new_hash;
    auto after = wt.connect(options);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->server_certificate_sha256(), new_hash);
    EXPECT_EQ(after->status(), 200);

    ASSERT_TRUE(open->send_frame(server.world_port(), "after the reload"));
    const auto echo = open->next_frame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, "after the reload");
}

// ------------------------------------------------------------ resume

// One player's end of a session, over either transport.
class Player {
public:
    virtual ~Player() = default;
    virtual std::string hello(const std::string& json) = 0;
    virtual void send(std::uint16_t port, const std::string& payload) = 0;
    // The next frame's payload; none within the harness's wait.
    virtual std::optional<std::string> next_payload() = 0;
};

class WebSocketPlayer final : public Player {
public:
    explicit WebSocketPlayer(std::uint16_t port) : client_(port, RawClient::Approach{.tls = true}) {}
    std::string hello(const std::string& json) override { return client_.handshake(json); }
    void send(std::uint16_t port, const std::string& payload) override {
        client_.send(masked(0x82, frame_of(port, payload)));
    }
    std::optional<std::string> next_payload() override {
        const auto frame = client_.next_frame();
        if (!frame || frame->payload.size() < 2) return std::nullopt;
        return frame->payload.substr(2);
    }

private:
    RawClient client_;
};

class WebTransportPlayer final : public Player {
public:
    explicit WebTransportPlayer(const WebTransportBridge& wt) : client_(wt.connect()) {}
    std::string hello(const std::string& json) override {
        if (!client_) return "(no session)";
        auto reply = client_->hello(json);
        return reply ? *reply : reply.error().one_line();
    }
    void send(std::uint16_t port, const std::string& payload) override {
        if (!client_) return;
        EXPECT_TRUE(client_->send_frame(port, payload));
    }
    std::optional<std::string> next_payload() override {
        if (!client_) return std::nullopt;
        auto frame = client_->next_frame();
        if (!frame) return std::nullopt;
        return frame->payload;
    }

private:
    std::unique_ptr<BlockingWebTransportClient> client_;
};

enum class Over { websocket, webtransport };

struct ResumeCase {
    const char* name;
    Over first;
    Over then;
};

void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

class WebTransportResume : public ::testing::TestWithParam<ResumeCase> {};

// A second connection that presents the first's token takes its session
// over at once, whichever transport each came by: the game server sees the
// same UDP port before and after, and the old token is spent.
TEST_P(WebTransportResume, ASessionIsTakenOverAcrossTransports) {
    UdpServer server;
    WebTransportBridge wt({.extra = {"--resume-window", "10"}});
    const auto player = [&](Over over) -> std::unique_ptr<Player> {
        if (over == Over::websocket) return std::make_unique<WebSocketPlayer>(wt.bridge.port());
        return std::make_unique<WebTransportPlayer>(wt);
    };
    const auto resume_hello = [&](const std::string& token) {
        return R"({"v":1,"host":"127.0.0.1","login_port":)" + std::to_string(server.login_port()) + R"(,"resume":")" +
               token + "\"}";
    };

    auto first = player(GetParam().first);
    const auto token = testkit::resume_token_of(first->hello(hello(server.login_port())));
    ASSERT_TRUE(token) << "no resume token in the reply";
    first->send(server.login_port(), "before");
    const auto before = server.receive(0);
    ASSERT_TRUE(before);

    auto then = player(GetParam().then);
    const auto reply = then->hello(resume_hello(*token));
    const auto new_token = testkit::resume_token_of(reply);
    ASSERT_TRUE(new_token) << reply;
    EXPECT_NE(*new_token, *token);
    EXPECT_TRUE(wt.bridge.wait_for_line("session taken over by a resuming connection"));

    then->send(server.login_port(), "after");
    const auto after = server.receive(0);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->data, "after");
    EXPECT_EQ(after->source_port, before->source_port) << "the game server saw the session move";
    server.send(0, "to the new one", before->source_port);
    EXPECT_EQ(then->next_payload(), "to the new one");

    auto late = player(GetParam().first);
    EXPECT_EQ(late->hello(resume_hello(*token)), R"({"v":1,"ok":false,"error":"resume refused: no such session"})");
}

INSTANTIATE_TEST_SUITE_P(Transports, WebTransportResume,
                         ::testing::Values(ResumeCase{"WebTransportToWebTransport", Over::webtransport, Over::webtransport},
                                           ResumeCase{"WebSocketToWebTransport", Over::websocket, Over::webtransport},
                                           ResumeCase{"WebTransportToWebSocket", Over::webtransport, Over::websocket}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
