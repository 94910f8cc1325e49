/*
 * Answers HTTP GET requests on a loopback port with files from the mounted directories. The
 * constructor binds, listens and starts one thread, which runs the poll loop until the destructor
 * writes to the stop pipe. For each connection the loop gathers bytes up to the blank line that
 * ends the request head, has the path turned into a file and a full response, sends it and closes,
 * so a connection carries one request. Mounts, port and descriptors are set before the thread
 * starts and the client list is local to it, so there is no lock.
 */
#include "static_server.hpp"

#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace e2e {

namespace {

// Content-Length counts the bytes of the body. "Connection: close" announces what serve() does
// after each answer, and no-store makes the browser fetch a changed file again.
std::string response(const std::string& status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished peer into
// an error return instead of a SIGPIPE that would end the test program.
void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string content_type_of(const std::filesystem::path& file) {
    const auto ext = file.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js") return "text/javascript; charset=utf-8";
    if (ext == ".json") return "application/json";
    return "text/plain; charset=utf-8";
}

StaticServer::StaticServer(std::vector<std::pair<std::string, std::filesystem::path>> mounts)
    : mounts_(std::move(mounts)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one; it is read back after bind().
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(listen_fd_, 64) != 0)
        throw std::runtime_error("static server: bind");
    port_ = local_port(listen_fd_);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, because serve() uses the listening socket and the pipe at once.
    thread_ = std::thread([this] { serve(); });
}

// The order matters: the byte wakes poll(), join() waits until serve() has closed its clients, and
// only then are the descriptors it polls closed.
StaticServer::~StaticServer() {
    (void)!::write(stop_pipe_[1], "x", 1);
    thread_.join();
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
    ::close(listen_fd_);
}

// One thread, every connection in one poll set: a browser may open a
// connection and send nothing on it, which must not hold up the others.
void StaticServer::serve() {
    struct Client {
        int fd;
        std::string head;
    };
    std::vector<Client> clients;
    for (;;) {
        // Rebuilt each round: entry 0 is the stop pipe, entry 1 the listener, and client i sits at
        // i + 2.
        std::vector<pollfd> fds{{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        if (fds[1].revents) {
            // A client accepted here has no entry in fds yet; it is polled from the next round on.
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) clients.push_back({fd, {}});
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            auto& c = clients[i - 2];
            char buf[4096];
            const auto n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n > 0) c.head.append(buf, static_cast<std::size_t>(n));
            // The whole head is searched each time, so a blank line split between two reads is
            // still found.
            const bool complete = c.head.find("\r\n\r\n") != std::string::npos;
            if (complete) write_all(c.fd, respond(c.head));
            if (complete || n <= 0 || c.head.size() > 65536) {
                ::close(c.fd);
                c.fd = -1;
            }
        }
        // Removed only after the loop, since erasing inside it would shift the clients against
        // their entries in fds.
        std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    }
    for (const auto& c : clients) ::close(c.fd);
}

std::string StaticServer::respond(const std::string& head) const {
    const auto method_end = head.find(' ');
    const auto target_end = head.find(' ', method_end + 1);
    if (method_end == std::string::npos || target_end == std::string::npos || head.compare(0, method_end, "GET") != 0)
        return response("405 Method Not Allowed", "text/plain", "GET only\n");
    auto path = head.substr(method_end + 1, target_end - method_end - 1);
    // "/client/a.js?v=1" becomes "/client/a.js"; without a query or fragment the whole path stays.
    path = path.substr(0, path.find_first_of("?#"));
    if (path.find("..") != std::string::npos) return response("400 Bad Request", "text/plain", "no ..\n");
    for (const auto& [prefix, dir] : mounts_) {
        if (path.rfind(prefix, 0) != 0) continue;
        const auto file = dir / path.substr(prefix.size());
        std::ifstream in(file, std::ios::binary);
        // The first matching prefix decides: if its file cannot be read, later mounts are not
        // tried. Directories are tested for because opening one for reading can succeed on Linux.
        if (!in || std::filesystem::is_directory(file)) break;
        return response("200 OK", content_type_of(file), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return response("404 Not Found", "text/plain", path + " not found\n");
}

}  // namespace e2e
