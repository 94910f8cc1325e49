#pragma once

#include <atomic>
#include <cstdint>

namespace qm {

// How many connections may be open at once, across every worker. The
// accept loop takes a place for each connection it lets in; the connection
// gives it back when it goes, on its own worker's thread.
class ConnectionLimit {
public:
    explicit ConnectionLimit(std::uint32_t limit) : limit_(limit) {}
    ConnectionLimit(const ConnectionLimit&) = delete;
    ConnectionLimit& operator=(const ConnectionLimit&) = delete;

    bool try_take() {
        if (open_.fetch_add(1, std::memory_order_relaxed) < limit_) return true;
        open_.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    void give_back() { open_.fetch_sub(1, std::memory_order_relaxed); }
    std::uint32_t limit() const { return limit_; }

private:
    const std::uint32_t limit_;
    std::atomic<std::uint32_t> open_{0};
};

}  // namespace qm
