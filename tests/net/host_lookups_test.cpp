// The lookup threads themselves: their cap, the names that wait for one,
// threads that leave when idle, and a stop that waits for none of them.
#include "relay/host_lookups.hpp"

#include "fake_lookup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

// Waits registered straight with the lookups, on the test's thread.
class Answers {
public:
    explicit Answers(HostLookups& lookups) : lookups_(lookups) {}

    // The answer's text lands in the returned place once delivered.
    std::optional<std::string>& wait_for(const std::string& host) {
        auto& out = answers_.emplace_back();
        waiters_.push_back(lookups_.wait_for(host, "9000", context_.get_executor(), [&out](SharedAnswer answer) {
            out = *answer ? std::to_string(answer->value().size()) + " addresses" : answer->error().one_line();
        }));
        return out;
    }
    void leave(std::size_t index) { waiters_.at(index).leave(); }
    // Runs delivered answers for `time`.
    void run_for(std::chrono::milliseconds time) {
        context_.restart();
        context_.run_for(time);
    }
    template <class Done>
    bool run_until(Done done, std::chrono::milliseconds timeout = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            context_.restart();
            context_.run_for(10ms);
        }
        return true;
    }

private:
    HostLookups& lookups_;
    asio::io_context context_{1};
    std::deque<std::optional<std::string>> answers_;
    std::deque<HostLookups::Waiter> waiters_;
};

// At the cap a new name waits for a thread to come free; one whose waiters
// have all left by then is never looked up.
TEST(HostLookups, AtTheCapANameWaitsForAFreeThreadAndOneLeftByAllNeverRuns) {
    FakeLookup fake;
    fake.hold("a.example");
    fake.hold("b.example");
    HostLookups lookups(fake.function(), {.max_threads = 2});
    Answers answers(lookups);
    auto& a = answers.wait_for("a.example");
    auto& b = answers.wait_for("b.example");
    ASSERT_TRUE(fake.wait_running(2));
    auto& c = answers.wait_for("c.example");
    answers.wait_for("d.example");
    answers.leave(3);
    answers.run_for(100ms);
    EXPECT_FALSE(c) << "looked up beyond the cap";
    EXPECT_EQ(lookups.threads(), 2u);

    fake.release();
    EXPECT_TRUE(answers.run_until([&] { return a && b && c; }));
    EXPECT_EQ(c, "1 addresses");
    EXPECT_EQ(fake.calls("c.example"), 1);
    EXPECT_EQ(fake.calls("d.example"), 0);
    EXPECT_EQ(lookups.threads(), 2u);
}

// An idle bridge holds no lookup thread, and starts them again as names come.
TEST(HostLookups, IdleThreadsLeaveAndNewOnesStartWhenNeeded) {
    FakeLookup fake;
    HostLookups lookups(fake.function(), {.idle_exit = 50ms});
    Answers answers(lookups);
    for (const char* name : {"a.example", "b.example", "c.example"}) fake.hold(name);
    auto& a = answers.wait_for("a.example");
    answers.wait_for("b.example");
    answers.wait_for("c.example");
    ASSERT_TRUE(fake.wait_running(3));
    EXPECT_EQ(lookups.threads(), 3u);
    fake.release();
    ASSERT_TRUE(answers.run_until([&] { return a.has_value(); }));

    const auto idle = [&] { return lookups.threads() == 0; };
    ASSERT_TRUE(answers.run_until(idle, 2s)) << lookups.threads() << " threads stayed";
    auto& again = answers.wait_for("a.example");
    EXPECT_TRUE(answers.run_until([&] { return again.has_value(); }));
    EXPECT_EQ(again, "1 addresses");
    EXPECT_EQ(fake.calls("a.example"), 2);
}

// Going away joins no thread: a lookup still blocked finishes by itself and
// reaches whoever still waits; a name still waiting for a thread fails.
TEST(HostLookups, GoingAwayWaitsForNoThread) {
    FakeLookup fake;
    fake.hold("blocked.example");
    std::optional<HostLookups> lookups(std::in_place, fake.function(), HostLookups::Limits{.max_threads = 1});
    Answers answers(*lookups);
    auto& blocked = answers.wait_for("blocked.example");
    ASSERT_TRUE(fake.wait_running(1));
    auto& backlogged = answers.wait_for("next.example");

    const auto started = std::chrono::steady_clock::now();
    lookups.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_TRUE(answers.run_until([&] { return backlogged.has_value(); }));
    EXPECT_EQ(backlogged, "host lookups stopped");
    EXPECT_FALSE(blocked);

    fake.release();
    EXPECT_TRUE(answers.run_until([&] { return blocked.has_value(); }));
    EXPECT_EQ(blocked, "1 addresses");
    EXPECT_EQ(fake.calls("next.example"), 0);
}

}  // namespace
}  // namespace qm
