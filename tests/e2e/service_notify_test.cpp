// Under a service manager (NOTIFY_SOCKET set) the bridge says it is ready
// only once it accepts, keeps its status line current and says when it
// stops; a start that fails never says ready.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>

namespace e2e {
namespace {

// The service manager's end: a datagram socket the bridge's messages reach.
class NotifySocket {
public:
    NotifySocket() : path_(dir_.path() + "/notify") {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return path_; }

    // The next message, or nullopt when none comes in time.
    std::optional<std::string> next(std::chrono::milliseconds timeout = TIMEOUT) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        std::string message(4096, '\0');
        const auto n = ::recv(fd_, message.data(), message.size(), 0);
        if (n < 0) return std::nullopt;
        message.resize(static_cast<std::size_t>(n));
        return message;
    }

private:
    ScratchDir dir_;
    std::string path_;
    int fd_ = -1;
};

TEST(ServiceNotify, ReadyOnceAcceptingThenStatusThenStopping) {
    NotifySocket manager;
    Bridge bridge({.env = {{"NOTIFY_SOCKET", manager.path()}}});
    const auto ready = manager.next();
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, "READY=1\nSTATUS=0 open connections, 0 relaying");
    // Whatever depends on the bridge may start now: it accepts.
    EXPECT_EQ(connect_error(bridge.port()), 0);

    UdpServer server;
    WsClient client(bridge.port());
    const auto reply = client.handshake(hello(server.login_port()));
    ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
    std::optional<std::string> status;
    for (int i = 0; i < 3 && status != "STATUS=1 open connection, 1 relaying"; ++i) status = manager.next(7s);
    EXPECT_EQ(status, "STATUS=1 open connection, 1 relaying");

    bridge.signal(SIGTERM);
    EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=stopping");
    EXPECT_EQ(bridge.wait_exit(), 0);
}

TEST(ServiceNotify, AStartThatFailsNeverSaysReady) {
    NotifySocket manager;
    Bridge first;
    const auto result = run_bridge_command({"--listen", "127.0.0.1:" + std::to_string(first.port())},
                                           {{"NOTIFY_SOCKET", manager.path()}});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(manager.next(200ms), std::nullopt);
}

}  // namespace
}  // namespace e2e
