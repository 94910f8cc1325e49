#pragma once

// A loopback HTTP server for the browser tests' pages: ES modules load only
// from an http(s) origin, not from file://.

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

class StaticServer {
public:
    // Each URL path prefix ("/client/") maps to a directory; GET only.
    explicit StaticServer(std::vector<std::pair<std::string, std::filesystem::path>> mounts);
    ~StaticServer();
    StaticServer(const StaticServer&) = delete;
    StaticServer& operator=(const StaticServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void serve();
    std::string respond(const std::string& request_head) const;

    std::vector<std::pair<std::string, std::filesystem::path>> mounts_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The Content-Type a browser needs for a page file (modules must be JavaScript).
std::string content_type_of(const std::filesystem::path& file);

}  // namespace e2e
