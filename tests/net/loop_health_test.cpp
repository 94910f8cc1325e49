#include "metrics/loop_health.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

// Asks `loops` from a loop of the test's own; `stuck` is never run, as a
// worker whose thread is blocked.
struct Asked {
    std::vector<std::size_t> silent;
    std::chrono::steady_clock::duration took;
};

Asked ask(std::span<asio::io_context* const> loops, std::chrono::milliseconds bound) {
    asio::io_context asker;
    std::optional<std::vector<std::size_t>> silent;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(asker, loops_not_answering(loops, bound),
                   [&](std::exception_ptr, std::vector<std::size_t> found) { silent = std::move(found); });
    asker.run_for(bound + 5s);
    EXPECT_TRUE(silent) << "the ask did not end";
    return {silent.value_or(std::vector<std::size_t>{99}), std::chrono::steady_clock::now() - start};
}

class RunningLoop {
public:
    RunningLoop() : thread_([this] { context.run(); }) {}
    ~RunningLoop() {
        guard_.reset();
        thread_.join();
    }
    asio::io_context context;

private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(context);
    std::thread thread_;
};

TEST(LoopHealth, AllLoopsAnsweringEndsAtOnce) {
    RunningLoop a, b;
    asio::io_context* loops[] = {&a.context, &b.context};
    const auto asked = ask(loops, 5000ms);
    EXPECT_TRUE(asked.silent.empty());
    EXPECT_LT(asked.took, 4s) << "waited for the bound though every loop answered";
}

TEST(LoopHealth, ALoopThatDoesNotRunIsNamedAfterTheBound) {
    RunningLoop a, c;
    asio::io_context stuck;
    asio::io_context* loops[] = {&a.context, &stuck, &c.context};
    const auto asked = ask(loops, 200ms);
    EXPECT_EQ(asked.silent, std::vector<std::size_t>{1});
    EXPECT_GE(asked.took, 200ms);

    // Its task was only late: run now, after the ask and its loop are gone,
    // it harms nothing.
    stuck.run();
}

TEST(LoopHealth, NoLoopsIsHealthy) {
    const auto asked = ask({}, 5000ms);
    EXPECT_TRUE(asked.silent.empty());
    EXPECT_LT(asked.took, 4s);
}

}  // namespace
}  // namespace qm
