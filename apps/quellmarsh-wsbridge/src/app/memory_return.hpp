#pragma once

#include "app/free_memory_trim.hpp"
#include "app/quiet_watch.hpp"
#include "app/reactor_free_list.hpp"
#include "base/net.hpp"

#include <cstdint>

namespace qm {

class OpenConnections;
class WorkerBuffers;

// Gives the memory of a spike back to the system once a worker's
// connections have settled (the QuietWatch says when): the worker's cached
// read buffers and the reactor's blocks of closed descriptors are freed,
// then what the allocator holds free goes back (FreeMemoryTrim). Checks only
// while connections open or close; a worker whose connections stay as they
// are is not woken. One per worker io_context, used on its thread only.
class MemoryReturn : public asio::execution_context::service {
public:
    using key_type = MemoryReturn;
    using Clock = QuietWatch::Clock;
    static asio::execution_context::id id;
    static constexpr Clock::duration CHECK_PERIOD = std::chrono::milliseconds(250);
    // Blocks of closed descriptors freed in one turn of the worker: some 100 µs.
    static constexpr std::size_t FREED_PER_TURN = 1024;

    explicit MemoryReturn(asio::execution_context& context);

    // Watches the worker's connections from now on.
    void start(QuietWatch::Rules rules = {});
    // Times memory was given back so far.
    std::uint64_t returns() const { return returns_; }
    // Of those, the ones whose free memory has gone back to the system.
    std::uint64_t trimmed() const { return trim_.done(); }

private:
    void shutdown() override;
    QuietWatch::Reading reading() const;
    void sleep();
    void check_later();
    void check();
    void give_back();
    void free_in_turns(FreeDescriptorStates states);

    asio::io_context& context_;
    OpenConnections& connections_;
    WorkerBuffers& buffers_;
    QuietWatch watch_;
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor> timer_;
    bool checking_ = false;
    bool stopped_ = false;
    std::uint64_t returns_ = 0;
    FreeMemoryTrim trim_;
};

// Starts giving memory back on a worker's io_context, from its own thread.
MemoryReturn& start_memory_return(asio::io_context& context);

}  // namespace qm
