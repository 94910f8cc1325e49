#pragma once

#include "base/net.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace qm {

// Accepting fails while the process is out of descriptors or memory, and
// trying again at once only spins. The accept loop waits here instead,
// until a connection of ours ends (a descriptor is free again) or a short
// pause has passed, whichever comes first.
class AcceptPause : public std::enable_shared_from_this<AcceptPause> {
public:
    static constexpr std::chrono::milliseconds LONGEST{100};

    explicit AcceptPause(std::chrono::milliseconds longest = LONGEST) : longest_(longest) {}

    // Whether only resources coming free can end this accept failure.
    static bool needed_after(const error_code& ec);

    // On the accept loop's own executor; one wait at a time.
    Awaitable<void> wait();

    // From any thread as a connection lets go of its descriptors: one
    // relaxed load unless the accept loop waits. Owned by a shared_ptr.
    void connection_ended();

private:
    const std::chrono::milliseconds longest_;
    std::atomic<bool> waiting_{false};
    std::mutex mutex_;
    asio::steady_timer* timer_ = nullptr;  // the accept loop's, while it waits
};

}  // namespace qm
