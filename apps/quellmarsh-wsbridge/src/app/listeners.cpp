#include "app/listeners.hpp"

#include "app/descriptor_needs.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <limits>
#include <string>

namespace qm {

namespace {

enum class PortSharing : bool { alone, shared };

// A listener is made once: what Asio does to any descriptor it is handed
// (one ioctl, one epoll_ctl at close) costs nothing worth avoiding here.
template <class Acceptor>
error_code open_listening_socket(Acceptor& acceptor, const tcp& protocol) {
    const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return error_code(errno, boost::system::system_category());
    // An address that is not up yet (an interface still being configured at
    // boot) binds all the same, and is served once it comes up.
    const int on = 1;
    const bool v6 = protocol.family() == AF_INET6;
    if (::setsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_FREEBIND : IP_FREEBIND, &on, sizeof on) != 0) {
        const int failed = errno;
        ::close(fd);
        return error_code(failed, boost::system::system_category());
    }
    error_code ec;
    acceptor.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

template <class Acceptor>
error_code bind_and_listen(Acceptor& acceptor, const tcp::endpoint& endpoint, PortSharing sharing) {
    error_code ec;
    if (auto opened = open_listening_socket(acceptor, endpoint.protocol())) return opened;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && sharing == PortSharing::shared) {
        const int on = 1;
        if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
            ec.assign(errno, boost::system::system_category());
    }
    // Accepted sockets inherit it: a game server's burst of datagrams must
    // not wait for the client's delayed ACK behind Nagle's algorithm.
    if (!ec) acceptor.set_option(tcp::no_delay(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    // The kernel caps the backlog at its own maximum.
    if (!ec) acceptor.listen(std::numeric_limits<int>::max(), ec);
    return ec;
}

// SO_REUSEPORT would let a second bridge of the same user join the port
// and silently take half its clients. A socket bound without it fails
// wherever anyone already holds the port; it goes before ours are bound.
error_code check_port_free(asio::io_context& context, const tcp::endpoint& endpoint) {
    tcp::acceptor probe(context);
    error_code ec;
    if (auto opened = open_listening_socket(probe, endpoint.protocol())) return opened;
    probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind(endpoint, ec);
    return ec;
}

// Short of descriptors, the report says which socket ran out and what the
// workers need; any other error reads as the bind's own.
Error listener_error(const error_code& ec, std::string socket, std::size_t workers) {
    if (!out_of_descriptors(ec)) return to_error(ec);
    return startup_error(ec, workers).context(std::move(socket));
}

}  // namespace

Result<tcp::acceptor> bind_listener(asio::io_context& context, const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(context);
    if (auto ec = bind_and_listen(acceptor, endpoint, PortSharing::alone)) return to_error(ec);
    return acceptor;
}

Result<std::vector<std::shared_ptr<WorkerListener>>> bind_worker_listeners(
    std::span<asio::io_context* const> workers, const tcp::endpoint& endpoint) {
    const auto sharing = workers.size() > 1 ? PortSharing::shared : PortSharing::alone;
    // The probe goes on a worker's context, which holds its descriptors already.
    if (sharing == PortSharing::shared && endpoint.port() != 0)
        if (auto ec = check_port_free(*workers.front(), endpoint))
            return listener_error(ec, "the probe of the port", workers.size());
    std::vector<std::shared_ptr<WorkerListener>> listeners;
    listeners.reserve(workers.size());
    tcp::endpoint bound = endpoint;
    for (asio::io_context* worker : workers) {
        auto listener = std::make_shared<WorkerListener>(worker->get_executor());
        if (auto ec = bind_and_listen(*listener, bound, sharing))
            return listener_error(
                ec, fmt::format("the listener of worker {} of {}", listeners.size() + 1, workers.size()), workers.size());
        if (bound.port() == 0) {
            error_code ec;
            bound = listener->local_endpoint(ec);
            if (ec) return to_error(ec);
        }
        listeners.push_back(std::move(listener));
    }
    return listeners;
}

}  // namespace qm
