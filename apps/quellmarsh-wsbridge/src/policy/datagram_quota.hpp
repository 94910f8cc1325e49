#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace qm {

// How much one connection may send towards its game server, per second.
// Zero: that measure is not limited.
struct DatagramQuota {
    // Rates beyond this are refused at start-up: the buckets keep their
    // tokens in nanosecond parts, and two seconds of them must fit 64 bits.
    static constexpr std::uint64_t MAX_RATE = 8'000'000'000;

    std::uint64_t datagrams_per_second = 0;
    std::uint64_t bytes_per_second = 0;

    bool any() const { return datagrams_per_second != 0 || bytes_per_second != 0; }
};

// A token bucket that fills at `rate` tokens a second and holds one second
// of them. It starts full: a new connection may send its burst at once.
// Tokens are counted in nanosecond parts, so a slow rate still refills
// between two close datagrams; no division on the way.
class TokenBucket {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::uint64_t PARTS = 1'000'000'000;  // per token, one per nanosecond of refill

    TokenBucket(std::uint64_t rate, Clock::time_point now) : rate_(rate), parts_(rate * PARTS), filled_at_(now) {}

    bool limited() const { return rate_ != 0; }
    // Tops up for the time since the last call; a clock that went back adds nothing.
    void refill(Clock::time_point now) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - filled_at_).count();
        if (elapsed <= 0) return;
        filled_at_ = now;
        const std::uint64_t capacity = rate_ * PARTS;
        // Past a second the bucket is full whatever it held.
        const auto ns = std::min<std::uint64_t>(static_cast<std::uint64_t>(elapsed), PARTS);
        parts_ = std::min(capacity, parts_ + ns * rate_);
    }
    // `tokens` is at most a datagram's size: no overflow.
    bool holds(std::uint64_t tokens) const { return tokens * PARTS <= parts_; }
    void take(std::uint64_t tokens) { parts_ -= tokens * PARTS; }

private:
    std::uint64_t rate_;
    std::uint64_t parts_;
    Clock::time_point filled_at_;
};

// A connection's two quotas, one bucket each: a datagram goes only if both
// hold it, and takes from both only then.
class DatagramBucket {
public:
    using Clock = TokenBucket::Clock;

    DatagramBucket(const DatagramQuota& quota, Clock::time_point now)
        : datagrams_(quota.datagrams_per_second, now), bytes_(quota.bytes_per_second, now) {}

    // Whether a datagram of `payload_bytes` sent at `now` is within the quotas; if so, it is counted against them.
    bool admit(Clock::time_point now, std::uint64_t payload_bytes) {
        if (datagrams_.limited()) datagrams_.refill(now);
        if (bytes_.limited()) bytes_.refill(now);
        if (datagrams_.limited() && !datagrams_.holds(1)) return false;
        if (bytes_.limited() && !bytes_.holds(payload_bytes)) return false;
        if (datagrams_.limited()) datagrams_.take(1);
        if (bytes_.limited()) bytes_.take(payload_bytes);
        return true;
    }

private:
    TokenBucket datagrams_;
    TokenBucket bytes_;
};

}  // namespace qm
