#pragma once

#include "base/net.hpp"

#include <boost/version.hpp>

#include <sys/socket.h>
#include <unistd.h>

// mark_fresh below writes the state bits of one Asio version's socket
// implementation: another version must be read before it is let in.
static_assert(BOOST_VERSION == 108100, "adopt_fresh reaches into Boost 1.81's socket state: "
                                       "check asio/detail/socket_ops.hpp of this Boost and update the version here");

namespace qm {

namespace detail {

// Asio learns that a descriptor is non-blocking only by making it so itself,
// with an ioctl, and treats every descriptor it is handed as a possible
// duplicate, which costs an epoll_ctl to unregister at close. Neither holds
// for a descriptor that accept4 or socket has just made non-blocking.
template <class Socket>
struct FreshSocketState : Socket {
    static void mark_fresh(Socket& socket) {
        namespace ops = asio::detail::socket_ops;
        auto& state = (socket.*&FreshSocketState::impl_).get_implementation().state_;
        state = static_cast<ops::state_type>((state | ops::non_blocking) & ~ops::possible_dup);
    }
};

}  // namespace detail

// Hands `fd`, made by this process with SOCK_NONBLOCK and never duplicated,
// to `socket`. On failure the descriptor is closed.
template <class Socket, class Protocol>
error_code adopt_fresh(Socket& socket, const Protocol& protocol, int fd) {
    error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    detail::FreshSocketState<Socket>::mark_fresh(socket);
    return {};
}

// A new socket of `protocol`'s kind, non-blocking and close-on-exec from
// its first system call.
template <class Socket, class Protocol>
error_code open_fresh(Socket& socket, const Protocol& protocol) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return error_code(errno, boost::system::system_category());
    return adopt_fresh(socket, protocol, fd);
}

}  // namespace qm
