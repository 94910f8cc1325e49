// A connection ends as soon as its WebSocket does: after the close handshake,
// or after the bridge has failed the connection and sent its close, the
// bridge drops the TCP connection and releases both descriptors at once,
// even though the client keeps its socket open and sends nothing more (as a
// browser does while it waits for the server to close, or a client that has
// vanished without a FIN).
#include "raw_client.hpp"

#include <gtest/gtest.h>

namespace e2e {
namespace {

struct PromptEnd {
    std::string name;
    bool relaying;  // handshake and one echoed datagram first
    std::function<std::string(const UdpServer&)> bytes;
    std::function<std::string(const std::string& peer)> closing_line;  // after "[peer] "
    std::optional<std::uint16_t> close_code;  // the bridge's close, where it must carry one
};

void PrintTo(const PromptEnd& c, std::ostream* os) { *os << c.name; }

class PromptEndTest : public ::testing::TestWithParam<PromptEnd> {};

TEST_P(PromptEndTest, ConnectionEndsWhileClientKeepsSocketOpen) {
    const auto& c = GetParam();
    Bridge bridge{Bridge::Options{.env = {{"QUELLMARSH_LOG", "debug"}}}};
    UdpServer server;
    server.start_echo();
    wake_workers(bridge);
    const auto baseline = open_fds(bridge.pid());

    RawClient client(bridge.port());
    const auto peer = client.peer();
    if (c.relaying) {
        const auto reply = client.handshake(hello(server.login_port()));
        ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
        client.send(masked(0x82, frame_of(server.login_port(), "ping")));
        const auto echo = client.next_frame();
        ASSERT_TRUE(echo);
        EXPECT_EQ(echo->payload, frame_of(server.login_port(), "ping"));
    }

    client.send(c.bytes(server));
    EXPECT_TRUE(bridge.wait_for_line(peer + " " + c.closing_line(peer))) << c.closing_line(peer);

    std::optional<ServerFrame> close;
    while (auto frame = client.next_frame())
        if (frame->opcode == 0x8) close = frame;
    EXPECT_TRUE(client.sees_end_of_stream());
    if (c.close_code) {
        ASSERT_TRUE(close) << "no close frame from the bridge";
        EXPECT_EQ(close->payload.substr(0, 2), close_payload(*c.close_code));
    }
    EXPECT_TRUE(eventually([&] { return open_fds(bridge.pid()) == baseline; }))
        << open_fds(bridge.pid()) << " open, baseline " << baseline;
}

const std::string UNMASKED = "The WebSocket frame was unmasked";

INSTANTIATE_TEST_SUITE_P(
    Relay, PromptEndTest,
    ::testing::Values(
        PromptEnd{"CloseWithStatus", true, [](const UdpServer&) { return masked(0x88, close_payload(1000)); },
                  [](const std::string&) { return std::string("connection closed"); }, 1000},
        PromptEnd{"EmptyClose", true, [](const UdpServer&) { return masked(0x88, ""); },
                  [](const std::string&) { return std::string("connection closed"); }, std::nullopt},
        PromptEnd{"CloseAsFirstMessage", false, [](const UdpServer&) { return masked(0x88, close_payload(1000)); },
                  [](const std::string&) {
                      return std::string("connection ended: unexpected ws frame during handshake: Close(");
                  },
                  std::nullopt},
        PromptEnd{"UnmaskedFirstFrame", false, [](const UdpServer&) { return unmasked(0x81, "{}"); },
                  [](const std::string&) { return "connection ended: ws read during handshake: " + UNMASKED; },
                  1002},
        PromptEnd{"UnmaskedFrameWhileRelaying", true,
                  [](const UdpServer& s) { return unmasked(0x82, frame_of(s.login_port(), "x")); },
                  [](const std::string& peer) { return "connection ended: " + peer + " ws read: " + UNMASKED; },
                  1002},
        PromptEnd{"FrameOverLimitInHandshake", false,
                  [](const UdpServer&) { return masked_header(0x81, (64u << 20) + 1); },
                  [](const std::string&) { return std::string("connection ended: ws read during handshake: "); },
                  1009}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
