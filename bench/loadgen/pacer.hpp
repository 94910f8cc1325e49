#pragma once

#include "common.hpp"
#include "proc_readings.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace loadgen {

// Holds a message back until the bridge sleeps, so that each one reaches a
// bridge that waits for it, as across a network, and what the bridge does
// for it (how many system calls) does not depend on how fast it or the
// client happens to be. Asleep means asleep at two readings apart: between
// two system calls a thread is running or runnable.
class Pacer {
public:
    explicit Pacer(pid_t pid) : pid_(pid) {}

    void operator()() {
        if (pid_ <= 0 || given_up_) return;
        if (wait_until_asleep()) {
            misses_ = 0;
            return;
        }
        if (++misses_ == GIVE_UP_AFTER) {
            given_up_ = true;
            std::fprintf(stderr, "loadgen: the bridge (pid %d) does not sleep between messages (busy polling?): "
                                 "messages go without waiting for it from now on\n", static_cast<int>(pid_));
        }
    }

private:
    bool wait_until_asleep() const {
        const std::uint64_t deadline = now_ns() + 50 * NS_PER_MS;
        bool before = false;
        while (now_ns() < deadline) {
            const bool now = all_threads_asleep(pid_);
            if (now && before) return true;
            before = now;
            // Off the processor meanwhile: the bridge may need this one.
            std::this_thread::sleep_for(std::chrono::microseconds(30));
        }
        return false;
    }

    static constexpr int GIVE_UP_AFTER = 10;
    pid_t pid_;
    int misses_ = 0;
    bool given_up_ = false;
};

}  // namespace loadgen
