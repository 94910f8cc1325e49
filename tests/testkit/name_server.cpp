/*
 * Answers DNS queries over UDP on a thread of its own and logs them for the test to count. The
 * constructor fills the address table, binds the socket and makes the stop pipe before it starts
 * the thread, so serve() reads those without a lock. Only the query log changes afterwards, and
 * the mutex guards it between serve() and the counting methods. The destructor writes a byte to
 * the pipe, which wakes poll() and ends the loop.
 */
#include "testkit/name_server.hpp"

#include "testkit/dns_wire.hpp"
#include "testkit/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>

namespace testkit {

namespace {

// A flood of queries must not grow the log without end.
constexpr std::size_t MAX_QUERIES_KEPT = 100'000;

int bind_port_53() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Taken before close(), which may overwrite errno.
        const std::string reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("name server bind 127.0.0.1:53: " + reason);
    }
    return fd;
}

}  // namespace

NameServer::NameServer(const std::map<std::string, std::string>& addresses, const std::string& netns) {
    for (const auto& [name, text] : addresses) {
        std::array<std::uint8_t, 4> address{};
        if (::inet_pton(AF_INET, text.c_str(), address.data()) != 1)
            throw std::runtime_error("name server: not an IPv4 address: " + text);
        addresses_[name] = address;
    }
    if (netns.empty()) fd_ = bind_port_53();
    else in_network_namespace(netns, [&] { fd_ = bind_port_53(); });
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        ::close(fd_);
        throw std::runtime_error("name server: pipe");
    }
    thread_ = std::thread([this] { serve(); });
}

NameServer::~NameServer() {
    (void)!::write(stop_pipe_[1], "x", 1);
    // Joined before the descriptors are closed, as serve() polls them until it returns.
    thread_.join();
    ::close(fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

void NameServer::serve() {
    char packet[1500];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked ahead of the socket, so waiting queries cannot delay the stop.
        if (fds[1].revents != 0) return;
        sockaddr_storage from{};
        socklen_t from_size = sizeof from;
        // MSG_DONTWAIT keeps a wakeup with nothing to read from blocking here, out of the stop
        // pipe's reach.
        const auto n = ::recvfrom(fd_, packet, sizeof packet, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n <= 0) continue;
        const std::string_view query(packet, static_cast<std::size_t>(n));
        const auto question = read_dns_question(query);
        if (!question) continue;
        {
            // Noted before the lookup, so names that get no answer are counted too.
            std::lock_guard lock(mutex_);
            if (queries_.size() < MAX_QUERIES_KEPT)
                queries_.push_back({std::chrono::steady_clock::now(), question->name, question->type});
        }
        const auto known = addresses_.find(question->name);
        if (known == addresses_.end()) continue;  // a name server that never answers
        const auto reply = dns_reply(query, *question, known->second);
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
    }
}

std::size_t NameServer::names_asked() const {
    std::lock_guard lock(mutex_);
    // The set folds repeats: an A and an AAAA query for one name count once.
    std::set<std::string> names;
    for (const auto& query : queries_) names.insert(query.name);
    return names.size();
}

}  // namespace testkit
