// A connection ends as soon as its WebSocket does: after the close handshake,
// or after the bridge has failed the connection and sent its close, the
// bridge drops the TCP connection and releases both descriptors at once,
// even though the client keeps its socket open and sends nothing more (as a
// browser does while it waits for the server to close, or a client that has
// vanished without a FIN).
#include "harness.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace e2e {
namespace {

// One frame as the bridge sent it (server frames are never masked).
struct ServerFrame {
    int opcode = 0;
    std::string payload;
};

std::string masked(std::uint8_t first_byte, const std::string& payload) {
    std::string frame(1, static_cast<char>(first_byte));
    const std::size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(0x80 | n);
    } else if (n <= 0xffff) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) frame += static_cast<char>(std::uint64_t{n} >> (8 * i));
    }
    const char key[4] = {'\x37', '\xfa', '\x21', '\x3d'};
    frame.append(key, 4);
    for (std::size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

std::string unmasked(std::uint8_t first_byte, const std::string& payload) {
    return std::string{static_cast<char>(first_byte), static_cast<char>(payload.size())} + payload;
}

std::string close_payload(std::uint16_t code) {
    return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// A text frame header announcing more than any message may hold; no payload follows.
std::string oversized_text_header() {
    std::string header = {'\x81', static_cast<char>(0x80 | 127)};
    const std::uint64_t length = (64u << 20) + 1;
    for (int i = 7; i >= 0; --i) header += static_cast<char>(length >> (8 * i));
    return header + "\x01\x02\x03\x04";
}

// A plain socket that speaks just enough WebSocket to get going and then
// never closes its end until destroyed.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) : fd_(connect_tcp(port)) {
        send(
            "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        std::string head;
        char byte;
        while (head.find("\r\n\r\n") == std::string::npos && wait_readable(TIMEOUT) && ::recv(fd_, &byte, 1, 0) == 1)
            head += byte;
        if (head.rfind("HTTP/1.1 101 ", 0) != 0) throw std::runtime_error("no 101: " + head);
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    std::string peer() const { return "[127.0.0.1:" + std::to_string(local_port(fd_)) + "]"; }
    void send(const std::string& bytes) const {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // The next frame, whole; nullopt once the stream has ended or on timeout.
    std::optional<ServerFrame> next_frame() {
        for (;;) {
            if (auto frame = take_frame()) return frame;
            if (ended_ || !read_more()) return std::nullopt;
        }
    }

    // Reads until the bridge ends the stream; true on an orderly end of
    // stream within the time limit.
    bool sees_end_of_stream() {
        while (!ended_)
            if (!read_more()) return false;
        return eof_;
    }

private:
    bool wait_readable(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    }

    bool read_more() {
        if (!wait_readable(TIMEOUT)) return false;
        char buf[4096];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            ended_ = true;
            eof_ = n == 0;
            return true;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    std::optional<ServerFrame> take_frame() {
        if (pending_.size() < 2) return std::nullopt;
        std::size_t length = static_cast<unsigned char>(pending_[1]) & 0x7f;
        std::size_t offset = 2;
        if (length == 126) {
            if (pending_.size() < 4) return std::nullopt;
            length = (static_cast<unsigned char>(pending_[2]) << 8) | static_cast<unsigned char>(pending_[3]);
            offset = 4;
        }
        if (pending_.size() < offset + length) return std::nullopt;
        ServerFrame frame{static_cast<unsigned char>(pending_[0]) & 0x0f, pending_.substr(offset, length)};
        pending_.erase(0, offset + length);
        return frame;
    }

    int fd_;
    std::string pending_;
    bool ended_ = false;
    bool eof_ = false;
};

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
        client.send(masked(0x81, hello(server.login_port())));
        const auto reply = client.next_frame();
        ASSERT_TRUE(reply);
        ASSERT_NE(reply->payload.find("\"ok\":true"), std::string::npos) << reply->payload;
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
        PromptEnd{"FrameOverLimitInHandshake", false, [](const UdpServer&) { return oversized_text_header(); },
                  [](const std::string&) { return std::string("connection ended: ws read during handshake: "); },
                  1009}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
