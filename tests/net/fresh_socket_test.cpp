// Adopting a descriptor this process has just made non-blocking tells Asio
// what it would otherwise find out, or guard against, with system calls of
// its own: that the descriptor is non-blocking, and that no other shares its
// file, so that closing it needs no epoll_ctl to take it out of the
// reactor's set. Both are seen here from outside Asio: the descriptor's
// flags, and the reactor's epoll set as the kernel lists it.
#include "base/fresh_socket.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace qm {
namespace {

// The descriptors of every epoll set in the process that lists `fd`.
std::optional<int> epoll_listing(int fd) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec).string() != "anon_inode:[eventpoll]") continue;
        const int epoll_fd = std::stoi(entry.path().filename().string());
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(epoll_fd));
        for (std::string line; std::getline(info, line);) {
            std::istringstream fields(line);
            std::string key;
            int target = -1;
            if (fields >> key >> target && key == "tfd:" && target == fd) return epoll_fd;
        }
    }
    return std::nullopt;
}

bool lists(int epoll_fd, int fd) { return epoll_listing(fd) == epoll_fd; }

TEST(FreshSocket, AdoptedAsNonBlockingAndClosedWithoutLeavingTheEpollSetByHand) {
    struct Case {
        const char* name;
        bool fresh;
    };
    for (const Case c : {Case{"assigned as Asio does", false}, Case{"adopted fresh", true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context context(1);
        UdpSocket socket(context);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (c.fresh) {
            ASSERT_FALSE(adopt_fresh(socket, udp::v4(), fd));
        } else {
            error_code ec;
            socket.assign(udp::v4(), fd, ec);
            ASSERT_FALSE(ec);
        }
        ASSERT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        // Asio's own view: only the fresh one is known to be non-blocking
        // without an ioctl of Asio's.
        EXPECT_EQ(socket.non_blocking(), c.fresh);

        const auto epoll_fd = epoll_listing(fd);
        ASSERT_TRUE(epoll_fd) << "the reactor registers a descriptor as it is assigned";
        // A duplicate keeps the file open past the close, and with it the
        // entry, unless Asio takes the entry out itself: it does so only for
        // a descriptor it takes to be possibly shared.
        const int duplicate = ::dup(fd);
        ASSERT_GE(duplicate, 0);
        error_code ignored;
        socket.close(ignored);
        EXPECT_EQ(lists(*epoll_fd, fd), c.fresh) << (c.fresh ? "an epoll_ctl at close" : "no epoll_ctl at close");
        ::close(duplicate);
        EXPECT_FALSE(lists(*epoll_fd, fd)) << "the entry goes with the file";
    }
}

}  // namespace
}  // namespace qm
