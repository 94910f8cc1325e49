#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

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

    // A place taken, given back when this goes: what keeps a session that has
    // outlived its connection counted.
    class Place {
    public:
        Place() = default;
        // Takes over a place `limit` has given (none when null).
        static Place adopt(ConnectionLimit* limit) { return Place(limit); }
        Place(Place&& other) noexcept : limit_(std::exchange(other.limit_, nullptr)) {}
        Place& operator=(Place&& other) noexcept {
            if (this != &other) {
                release();
                limit_ = std::exchange(other.limit_, nullptr);
            }
            return *this;
        }
        ~Place() { release(); }

        bool holds() const { return limit_ != nullptr; }
        void release() {
            if (limit_) std::exchange(limit_, nullptr)->give_back();
        }

    private:
        explicit Place(ConnectionLimit* limit) : limit_(limit) {}
        ConnectionLimit* limit_ = nullptr;
    };

private:
    const std::uint32_t limit_;
    std::atomic<std::uint32_t> open_{0};
};

}  // namespace qm
