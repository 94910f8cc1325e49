#pragma once

// A name server of a test's own on 127.0.0.1:53 inside a network namespace
// the test made. It answers A queries for the names it is given, with
// NOERROR and no records for any other type of query about them, and never
// answers a name it was not given, as a dead or sabotaged server would. It
// notes the time, name and type of each query.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

class NameServer {
public:
    struct Query {
        std::chrono::steady_clock::time_point at;
        std::string name;  // as asked, lower case
        std::uint16_t type = 0;
    };

    // `addresses`: name -> the IPv4 address of its A record. Binds in the
    // namespace at `netns` (a file such as /run/netns/NAME), or in the
    // calling thread's when empty. Throws when it cannot.
    explicit NameServer(const std::map<std::string, std::string>& addresses, const std::string& netns = {});
    ~NameServer();
    NameServer(const NameServer&) = delete;
    NameServer& operator=(const NameServer&) = delete;

    // Queries so far that pass `match` (a predicate on a Query).
    template <class Match>
    std::size_t count(Match match) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& query : queries_)
            if (match(query)) ++n;
        return n;
    }
    // Names asked about so far, whatever the type.
    std::size_t names_asked() const;

private:
    void serve();

    std::map<std::string, std::array<std::uint8_t, 4>> addresses_;
    int fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    mutable std::mutex mutex_;
    std::vector<Query> queries_;
    std::thread thread_;
};

}  // namespace testkit
