// The accept loop's wait when descriptors have run out: it ends when a
// connection ends on another thread, or by itself after its pause.
#include "base/accept_pause.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs one wait on a thread of its own, as the accept loop does; returns how long it took.
Clock::duration timed_wait(AcceptPause& pause, const std::function<void(std::atomic<bool>& done)>& meanwhile) {
    asio::io_context context(1);
    std::atomic<bool> done = false;
    Clock::duration took{};
    asio::co_spawn(
        context,
        [&]() -> Awaitable<void> {
            const auto start = Clock::now();
            co_await pause.wait();
            took = Clock::now() - start;
            done = true;
        },
        asio::detached);
    std::thread waiter([&] { context.run(); });
    meanwhile(done);
    waiter.join();
    return took;
}

TEST(AcceptPause, AConnectionEndingOnAnotherThreadEndsTheWait) {
    const auto pause = std::make_shared<AcceptPause>(30s);
    const auto took = timed_wait(*pause, [&](std::atomic<bool>& done) {
        // Until the wait has begun, an ending connection has nobody to wake.
        for (int i = 0; i < 10'000 && !done; ++i) {
            pause->connection_ended();
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_LT(took, 10s);
}

TEST(AcceptPause, WithoutEndingConnectionsTheWaitEndsAfterThePause) {
    const auto pause = std::make_shared<AcceptPause>(50ms);
    const auto took = timed_wait(*pause, [](std::atomic<bool>&) {});
    EXPECT_GE(took, 50ms);
    // Afterwards an ending connection finds nobody waiting.
    pause->connection_ended();
}

TEST(AcceptPause, OnlyRunningOutOfDescriptorsOrMemoryCallsForIt) {
    const struct {
        int error;
        bool pause;
    } cases[] = {{EMFILE, true}, {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},
                 {ECONNABORTED, false}, {EPERM, false}, {EPROTO, false}};
    for (const auto& c : cases)
        EXPECT_EQ(AcceptPause::needed_after(error_code(c.error, boost::system::system_category())), c.pause)
            << c.error;
    // The same number in another category is not the system's error.
    EXPECT_FALSE(AcceptPause::needed_after(error_code(EMFILE, boost::system::generic_category())));
}

}  // namespace
}  // namespace qm
