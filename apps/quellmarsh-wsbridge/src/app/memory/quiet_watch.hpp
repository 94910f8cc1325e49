#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qm {

// When a worker should give the memory of a spike back: once its
// connections have stopped opening and closing for a moment, or, while they
// keep coming and going, once their number has fallen well below its peak.
// Not more often than every `min_gap`, and never twice for one change.
// Pure: fed the worker's readings, it decides.
class QuietWatch {
public:
    using Clock = std::chrono::steady_clock;

    struct Rules {
        // No connection opened or closed for this long: the worker is quiet.
        Clock::duration quiet_for = std::chrono::seconds(1);
        // The open count fell by at least half its peak and at least this many.
        std::size_t min_fall = 512;
        // Between two returns: each costs a walk over the allocator's free memory.
        Clock::duration min_gap = std::chrono::seconds(5);
    };

    // What the worker reads each time it checks.
    struct Reading {
        std::uint64_t changes = 0;  // connections opened and closed so far
        std::size_t open = 0;       // connections open now
    };

    enum class Verdict {
        idle,       // nothing changed since the last return: stop checking until a change
        wait,       // check again later
        give_back,  // return memory now, then report it with given_back()
    };

    QuietWatch() = default;
    explicit QuietWatch(Rules rules) : rules_(rules) {}

    Verdict check(Reading reading, Clock::time_point now);
    void given_back(Reading reading, Clock::time_point now);

private:
    Rules rules_;
    std::uint64_t seen_changes_ = 0;
    bool changed_ = false;  // since the last return
    Clock::time_point last_change_{};
    Clock::time_point last_return_{};
    bool returned_ = false;  // once at least
    std::size_t peak_ = 0;   // open, since the last return
};

}  // namespace qm
