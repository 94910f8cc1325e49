#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qm::ws {

// Process-wide room for incoming messages that are still arriving: what
// frame readers gather across reads, summed over every connection. Only
// that slow path touches it; a message that arrives whole in one read never does.
class InputBudget {
public:
    explicit InputBudget(std::size_t limit) : limit_(limit) {}
    InputBudget(const InputBudget&) = delete;
    InputBudget& operator=(const InputBudget&) = delete;

    // Takes `bytes` if they fit.
    bool try_reserve(std::size_t bytes) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > limit_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    void release(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
    // A message that failed its connection for want of room.
    void count_refusal() { refusals_.fetch_add(1, std::memory_order_relaxed); }

    std::size_t limit() const { return limit_; }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }

private:
    const std::size_t limit_;
    std::atomic<std::size_t> used_{0};
    std::atomic<std::uint64_t> refusals_{0};
};

}  // namespace qm::ws
