#pragma once

#include "base/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

namespace qm {

// A warning that a peer can set off at will (a datagram from anywhere, an
// accept that keeps failing): the first ones go out as they come, then at
// most one summary a second, so that nobody can fill the log. The metrics
// still count every one.
class RepeatedWarning {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int BURST = 10;
    static constexpr Clock::duration PERIOD = std::chrono::seconds(1);

    struct Verdict {
        bool write;             // this warning goes out
        std::uint64_t summary;  // non-zero: first say how many were held back
    };

    // One more of these warnings at `now`.
    Verdict note(Clock::time_point now) {
        Verdict verdict{false, 0};
        // A whole second without any of them gives the burst back.
        const bool quiet = now - last_seen_ >= PERIOD;
        last_seen_ = now;
        if (suppressed_ != 0 && (quiet || now - last_written_ >= PERIOD)) {
            verdict.summary = std::exchange(suppressed_, 0);
            last_written_ = now;
        }
        if (quiet) written_ = 0;
        if (written_ < BURST) {
            ++written_;
            verdict.write = true;
            last_written_ = now;
        } else {
            ++suppressed_;
        }
        return verdict;
    }

    // The summary that is due by `now` with no new warning to carry it (the
    // flood has stopped): how many were held back, or 0.
    std::uint64_t due_summary(Clock::time_point now) {
        if (suppressed_ == 0 || now - last_written_ < PERIOD) return 0;
        last_written_ = now;
        return std::exchange(suppressed_, 0);
    }
    // Whatever was held back, for the last summary before its source goes.
    std::uint64_t take_held_back() { return std::exchange(suppressed_, 0); }
    bool holds_back() const { return suppressed_ != 0; }
    // Nothing held back and a whole period without one: it would take the
    // next as a new RepeatedWarning would, so it may as well be forgotten.
    bool is_fresh(Clock::time_point now) const { return suppressed_ == 0 && now - last_seen_ >= PERIOD; }

private:
    Clock::time_point last_seen_{};
    Clock::time_point last_written_{};  // a warning or a summary
    std::uint32_t suppressed_ = 0;
    std::uint8_t written_ = 0;
};

// One of a repeated warning's lines: `write()` logs it when it may go out,
// after `summarise(n)` for the n held back when that summary is due. Reads
// no clock while lines of `level` are filtered out.
template <class Write, class Summarise>
void warn_repeated(RepeatedWarning& warnings, Write&& write, Summarise&& summarise,
                   log::Level level = log::Level::warn) {
    if (!log::enabled(level)) return;
    const auto verdict = warnings.note(RepeatedWarning::Clock::now());
    if (verdict.summary != 0) summarise(verdict.summary);
    if (verdict.write) write();
}

// What was held back before a flood stopped, summarised once it is due;
// reads the clock only when something is held back.
template <class Summarise>
void summarise_when_due(RepeatedWarning& warnings, Summarise&& summarise) {
    if (!warnings.holds_back()) return;
    if (const auto held_back = warnings.due_summary(RepeatedWarning::Clock::now())) summarise(held_back);
}

// One warning that several threads set off, summarised as one: accept
// failures are the process's, whichever worker meets them. The lock is
// taken only while warnings come or a summary is held back.
class SharedRepeatedWarning {
public:
    SharedRepeatedWarning() = default;
    // Lines of another level than warn, such as the info lines of refused connections.
    explicit SharedRepeatedWarning(log::Level level) : level_(level) {}

    template <class Write, class Summarise>
    void warn(Write&& write, Summarise&& summarise) {
        std::lock_guard lock(mutex_);
        warn_repeated(warnings_, write, summarise, level_);
        holds_back_.store(warnings_.holds_back(), std::memory_order_relaxed);
    }
    template <class Summarise>
    void summarise_when_due(Summarise&& summarise) {
        if (!holds_back_.load(std::memory_order_relaxed)) return;
        std::lock_guard lock(mutex_);
        qm::summarise_when_due(warnings_, summarise);
        holds_back_.store(warnings_.holds_back(), std::memory_order_relaxed);
    }

private:
    const log::Level level_ = log::Level::warn;
    std::mutex mutex_;
    RepeatedWarning warnings_;
    std::atomic<bool> holds_back_{false};
};

}  // namespace qm
