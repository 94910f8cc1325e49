#pragma once

#include <chrono>

namespace qm {

// The time a worker's deadlines are measured in: the steady clock, unless a
// test has held it, to move it on by hand rather than wait. One thread only.
class WorkerClock {
public:
    using Clock = std::chrono::steady_clock;
    using time_point = Clock::time_point;
    using duration = Clock::duration;

    time_point now() const { return held_ ? held_at_ : Clock::now(); }

    // From now on the clock moves only when advanced.
    void hold() {
        held_at_ = Clock::now();
        held_ = true;
    }
    void advance(duration by) { held_at_ += by; }

private:
    bool held_ = false;
    time_point held_at_{};
};

}  // namespace qm
