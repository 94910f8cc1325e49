#include "app/memory/allocator_trim.hpp"

#include "base/log.hpp"

#include <malloc.h>

#include <chrono>
#include <system_error>

namespace qm {

namespace {

// Under ASan or TSan, malloc is the sanitizer's and glibc never sets up its
// arenas; its malloc_trim then does so itself, unlocked, so that it can walk
// bins not yet made while another thread trims (a crash seen under ASan),
// and there is nothing of glibc's to give back anyway.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool GLIBC_ALLOCATES = false;
#else
constexpr bool GLIBC_ALLOCATES = true;
#endif

void trim_now() {
    const auto start = std::chrono::steady_clock::now();
    if constexpr (GLIBC_ALLOCATES) ::malloc_trim(0);
    QM_DEBUG("free memory given back to the system in {} µs",
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

FreeMemoryTrim::~FreeMemoryTrim() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wanted_changed_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void FreeMemoryTrim::request() {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            // No thread to be had now: this once, the caller waits for the trim.
            QM_WARN("giving free memory back on the worker's own thread: {}", e.what());
            lock.unlock();
            trim_now();
            lock.lock();
            ++done_;
            return;
        }
    }
    wanted_ = true;
    lock.unlock();
    wanted_changed_.notify_one();
}

std::uint64_t FreeMemoryTrim::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

void FreeMemoryTrim::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wanted_changed_.wait(lock, [this] { return wanted_ || stopping_; });
        if (stopping_) return;
        wanted_ = false;
        lock.unlock();
        trim_now();
        lock.lock();
        ++done_;
    }
}

}  // namespace qm
