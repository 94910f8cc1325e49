// A name server on 127.0.0.1:53 of the calling thread's network namespace
// that answers one name (A: 127.0.0.1; any other type: no records) and stays
// silent for every other name, as a dead or sabotaged server would. It notes
// the time and name of each query.
#pragma once

#include "support.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hostile {

class DnsResponder {
public:
    explicit DnsResponder(std::string answered_name);  // binds in the caller's namespace
    ~DnsResponder();
    DnsResponder(const DnsResponder&) = delete;
    DnsResponder& operator=(const DnsResponder&) = delete;

    // Queries for names passing `match` that came in [from, until).
    template <class Match>
    std::size_t count(Match match, Clock::time_point from, Clock::time_point until) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& q : queries_)
            if (q.at >= from && q.at < until && match(q.name)) ++n;
        return n;
    }

private:
    struct Query {
        Clock::time_point at;
        std::string name;
    };
    void serve();

    std::string answered_;
    Fd fd_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Query> queries_;
    std::thread thread_;
};

}  // namespace hostile
