#pragma once

#include "base/net.hpp"
#include "relay/open_connection.hpp"
#include "relay/worker_clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace qm {

// The open connections of one worker's io_context, from accept to end: a
// connection adds itself when it is made and removes itself when it goes.
// While any of them has deadlines, one coarse sweep a worker checks them
// all: a timer per connection would cost more than the connection itself.
// The sweep and the spread stop take their time from the worker's clock.
// One thread only.
class OpenConnections {
public:
    using Clock = WorkerClock::Clock;
    // How often the sweep runs, so how late past its deadline a connection may go.
    static constexpr Clock::duration SWEEP_PERIOD = std::chrono::milliseconds(250);

    OpenConnections(const Executor& executor, const WorkerClock& clock);
    OpenConnections(const OpenConnections&) = delete;
    OpenConnections& operator=(const OpenConnections&) = delete;

    // Ends the timers, before the io_context goes, and the connections that
    // own themselves; others may go with the io_context, and leave this list then.
    void close();

    std::size_t size() const { return size_; }
    // Connections added and removed so far.
    std::uint64_t changes() const { return changes_; }
    // Calls `wake` once, at the next connection added or removed: for work
    // that sleeps while the worker's connections stay as they are.
    void wake_on_change(std::function<void()> wake) { wake_ = std::move(wake); }
    // The time of the last sweep: at most one period behind, read without a
    // system call.
    Clock::time_point coarse_now() const { return now_; }

    // Stops every open connection and calls `all_ended` once the last of
    // them has gone: at once when there is none. With a `spread`, the stops
    // go out evenly over it, a batch each tick of one timer, so that their
    // clients do not all come back in the same instant.
    void stop_all(Clock::duration spread, std::function<void()> all_ended);

    // The stop's deadline: every connection still here is cut off, and
    // `all_ended` will not be called. Returns how many there were.
    std::size_t cut_off();

    // Checks every connection's deadlines now, as the sweep does: for a
    // test that has moved the clock on.
    void sweep();

    // The shortest time between two batches of a spread stop.
    static constexpr Clock::duration SPREAD_TICK = std::chrono::milliseconds(10);

    // From an open connection's own constructor and destructor.
    void add(OpenConnection& connection);
    void remove(OpenConnection& connection);

private:
    void changed();
    void sweep_later();
    void stop_next_batch();

    using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

    OpenConnection* first_ = nullptr;
    std::size_t size_ = 0;
    std::uint64_t changes_ = 0;
    std::function<void()> wake_;
    std::function<void()> all_ended_;
    const WorkerClock& clock_;
    std::optional<Timer> sweep_timer_;
    bool sweeping_ = false;
    Clock::time_point now_;

    // A spread stop under way: the connections from `next_to_stop` on are
    // still to be stopped (the ones added since stand before them).
    struct SpreadStop {
        OpenConnection* next_to_stop = nullptr;
        std::size_t total = 0;
        std::size_t stopped = 0;
        std::size_t ticks = 0;
        std::size_t ticks_done = 0;
        Clock::duration period{};
        Clock::time_point started{};
    };
    SpreadStop spread_;
    std::optional<Timer> spread_timer_;
};

}  // namespace qm
