#pragma once

#include "app/memory/allocator_trim.hpp"
#include "app/memory/descriptor_blocks.hpp"
#include "app/memory/quiet_watch.hpp"
#include "base/net.hpp"

#include <cstdint>
#include <optional>

namespace qm {

struct LoopData;

// Gives the memory of a spike back to the system once a worker's
// connections have settled (the QuietWatch says when): the worker's cached
// read buffers and the reactor's blocks of closed descriptors are freed,
// then what the allocator holds free goes back (FreeMemoryTrim, the
// process's one). Checks only while connections open or close; a worker
// whose connections stay as they are is not woken. One per worker, used on
// its thread only, and gone before its io_context.
class MemoryReturn {
public:
    using Clock = QuietWatch::Clock;
    static constexpr Clock::duration CHECK_PERIOD = std::chrono::milliseconds(250);
    // Blocks of closed descriptors freed in one turn of the worker: some 100 µs.
    static constexpr std::size_t FREED_PER_TURN = 1024;

    // Makes its timer, and with it the reactor of `context`: throws as Asio does.
    MemoryReturn(asio::io_context& context, LoopData& loop, FreeMemoryTrim& trim);
    ~MemoryReturn();
    MemoryReturn(const MemoryReturn&) = delete;
    MemoryReturn& operator=(const MemoryReturn&) = delete;

    // Watches the worker's connections from now on, on its thread.
    void start(QuietWatch::Rules rules = {});
    // Times memory was given back so far.
    std::uint64_t returns() const { return returns_; }
    // Trims of the process's free memory done so far, whichever worker asked.
    std::uint64_t trimmed() const { return trim_.done(); }

private:
    QuietWatch::Reading reading() const;
    void sleep();
    void check_later();
    void check();
    void give_back();
    void free_in_turns(FreeDescriptorStates states);

    asio::io_context& context_;
    LoopData& loop_;
    FreeMemoryTrim& trim_;
    QuietWatch watch_;
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor> timer_;
    bool checking_ = false;
    std::uint64_t returns_ = 0;
};

}  // namespace qm
