#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qm {

// Hands the memory the allocator holds free back to the system, on a thread
// of its own. glibc's malloc_trim(0) returns every free page of every arena,
// not only the top of the main heap, but it walks all that free memory with
// the arena locked: milliseconds after a spike. Meanwhile the worker that
// asked relays on, as relaying takes nothing from the allocator. One for the
// process, whichever worker asks: a trim covers them all.
class FreeMemoryTrim {
public:
    FreeMemoryTrim() = default;
    // Waits for a trim under way.
    ~FreeMemoryTrim();
    FreeMemoryTrim(const FreeMemoryTrim&) = delete;
    FreeMemoryTrim& operator=(const FreeMemoryTrim&) = delete;

    // A trim soon; one already asked for and not begun counts for this one too.
    // The thread starts with the first request.
    void request();
    // Trims done so far.
    std::uint64_t done() const;

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wanted_changed_;
    bool wanted_ = false;
    bool stopping_ = false;
    std::uint64_t done_ = 0;
    std::thread thread_;
};

}  // namespace qm
