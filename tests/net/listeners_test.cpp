// Every worker listens on one port of its own socket: the kernel spreads the
// clients over them, each accepted socket comes with what the bridge needs,
// and a port someone already holds is still refused.
#include "app/listeners.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace qm {
namespace {

constexpr std::size_t WORKERS = 4;

struct WorkerContexts {
    std::array<asio::io_context, WORKERS> contexts;
    std::array<asio::io_context*, WORKERS> views{&contexts[0], &contexts[1], &contexts[2], &contexts[3]};
};

const tcp::endpoint ANY_LOOPBACK_PORT(asio::ip::make_address("127.0.0.1"), 0);

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    return fd;
}

std::uint16_t port_of(const WorkerListener& listener) { return listener.local_endpoint().port(); }

TEST(WorkerListeners, ShareOnePortAndEachTakesSomeOfTheClients) {
    WorkerContexts workers;
    auto listeners = bind_worker_listeners(workers.views, ANY_LOOPBACK_PORT);
    ASSERT_TRUE(listeners) << listeners.error().report();
    ASSERT_EQ(listeners->size(), WORKERS);
    const auto port = port_of(*listeners->front());
    ASSERT_NE(port, 0);
    for (const auto& listener : *listeners) EXPECT_EQ(port_of(*listener), port);

    // Each connection waits in exactly one listener's backlog.
    constexpr int CLIENTS = 400;
    std::vector<int> clients;
    for (int i = 0; i < CLIENTS; ++i) clients.push_back(connect_to(port));
    std::array<int, WORKERS> taken{};
    int nodelay_missing = 0;
    for (std::size_t i = 0; i < WORKERS; ++i) {
        for (;;) {
            const int fd = ::accept4((*listeners)[i]->native_handle(), nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0) {
                EXPECT_EQ(errno, EAGAIN);
                break;
            }
            int nodelay = 0;
            socklen_t size = sizeof nodelay;
            ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size);
            if (nodelay == 0) ++nodelay_missing;
            ++taken[i];
            ::close(fd);
        }
    }
    for (const int fd : clients) ::close(fd);

    EXPECT_EQ(taken[0] + taken[1] + taken[2] + taken[3], CLIENTS);
    // Hashed over four, 400 clients leave none of them near empty.
    for (std::size_t i = 0; i < WORKERS; ++i) EXPECT_GE(taken[i], CLIENTS / (4 * static_cast<int>(WORKERS))) << i;
    // A game server's burst must not wait behind Nagle's algorithm.
    EXPECT_EQ(nodelay_missing, 0);
}

TEST(WorkerListeners, APortAlreadyHeldIsRefused) {
    WorkerContexts first;
    auto ours = bind_worker_listeners(first.views, ANY_LOOPBACK_PORT);
    ASSERT_TRUE(ours) << ours.error().report();
    const tcp::endpoint taken(ANY_LOOPBACK_PORT.address(), port_of(*ours->front()));

    // By another bridge of the same user: sharing would split the clients.
    WorkerContexts second;
    auto again = bind_worker_listeners(second.views, taken);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().one_line(), "Address already in use (os error 98)");

    // By anyone else's plain listener.
    asio::io_context context;
    tcp::acceptor plain(context, tcp::endpoint(ANY_LOOPBACK_PORT.address(), 0));
    const tcp::endpoint plain_port(ANY_LOOPBACK_PORT.address(), plain.local_endpoint().port());
    auto shared = bind_worker_listeners(second.views, plain_port);
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().one_line(), "Address already in use (os error 98)");
}

TEST(WorkerListeners, OneWorkerListensAlone) {
    WorkerContexts workers;
    auto alone = bind_worker_listeners(std::span(workers.views).first(1), ANY_LOOPBACK_PORT);
    ASSERT_TRUE(alone) << alone.error().report();
    ASSERT_EQ(alone->size(), 1u);
    int reuse_port = 1;
    socklen_t size = sizeof reuse_port;
    ::getsockopt(alone->front()->native_handle(), SOL_SOCKET, SO_REUSEPORT, &reuse_port, &size);
    EXPECT_EQ(reuse_port, 0) << "nothing to share the port with";
}

}  // namespace
}  // namespace qm
