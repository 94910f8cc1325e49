/*
 * Feeds a QuietWatch scripted readings at made-up times and checks the verdict after each one.
 * Every scenario starts with a fresh watch, and its steps build on each other, since the watch
 * remembers the peak, the last change and the last return. When the verdict is give_back, the loop
 * reports the return to the watch before the next step.
 */
#include "app/memory/quiet_watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Verdict = QuietWatch::Verdict;

// One reading of the worker, taken at `at` after the start, and the verdict
// the watch must give. A give_back is acted on at once, as the worker does.
struct Step {
    // Counted from the scenario's start, not from the step before.
    std::chrono::milliseconds at;
    // A running total: a step that repeats the number means nothing changed since the last one.
    std::uint64_t changes;
    std::size_t open;
    Verdict expected;
};

struct Scenario {
    std::string name;
    std::vector<Step> steps;
};

// quiet_for 1 s, min_fall 512, min_gap 5 s.
const QuietWatch::Rules RULES{};

// Without quiet, a return needs both a fall of at least 512 and a level of half the peak or less.
// From a peak of 2000, 1200 still waits although it fell by 800; 1000 gives back. From 600 to 100
// is a fall of only 500, so that one waits for a quiet second. The gap is inclusive: after a
// return at 1 s, 5999 ms is too soon and 6 s is allowed.
TEST(QuietWatch, DecidesWhenAWorkerGivesMemoryBack) {
    const Scenario scenarios[] = {
        {"nothing ever happened", {{0ms, 0, 0, Verdict::idle}, {10s, 0, 0, Verdict::idle}}},
        {"a spike ends: back once quiet, then nothing more to do",
         {{0ms, 100, 100, Verdict::wait},
          {500ms, 9000, 9000, Verdict::wait},
          {1000ms, 18000, 0, Verdict::give_back},  // fell from its peak by all of it
          {1250ms, 18000, 0, Verdict::idle},
          {60s, 18000, 0, Verdict::idle}}},
        {"a change restarts the quiet period",
         {{0ms, 10, 10, Verdict::wait},
          {900ms, 11, 9, Verdict::wait},
          {1800ms, 11, 9, Verdict::wait},
          {1900ms, 11, 9, Verdict::give_back}}},
        {"steady churn at a steady level never gives back",
         {{0ms, 1000, 500, Verdict::wait},
          {1s, 2000, 520, Verdict::wait},
          {2s, 3000, 480, Verdict::wait},
          {10s, 4000, 500, Verdict::wait}}},
        {"churn after a fall to half the peak gives back without quiet",
         {{0ms, 1000, 2000, Verdict::wait}, {1s, 2000, 1200, Verdict::wait}, {2s, 3000, 1000, Verdict::give_back}}},
        {"a fall of fewer than min_fall connections waits for quiet",
         {{0ms, 1000, 600, Verdict::wait}, {1s, 1400, 100, Verdict::wait}, {2s, 1400, 100, Verdict::give_back}}},
        {"the peak starts again at each return",
         {{0ms, 1000, 2000, Verdict::wait},
          {1s, 3000, 1000, Verdict::give_back},
          {7s, 4000, 1000, Verdict::wait},
          {8s, 5000, 600, Verdict::wait},  // 400 below the new peak
          {9s, 6000, 400, Verdict::give_back}}},
        {"at most one return per min_gap",
         {{0ms, 10, 10, Verdict::wait},
          {1s, 10, 10, Verdict::give_back},
          {1500ms, 12, 10, Verdict::wait},
          {3s, 12, 10, Verdict::wait},  // quiet, but too soon
          {5999ms, 12, 10, Verdict::wait},
          {6s, 12, 10, Verdict::give_back}}},
    };
    for (const auto& scenario : scenarios) {
        QuietWatch watch(RULES);
        // An hour past the clock's zero, so that no reading coincides with a default time_point.
        const auto start = QuietWatch::Clock::time_point{} + 1h;
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const auto& step = scenario.steps[i];
            const QuietWatch::Reading reading{step.changes, step.open};
            const auto verdict = watch.check(reading, start + step.at);
            EXPECT_EQ(verdict, step.expected) << scenario.name << ", step " << i;
            // Without this call the watch would not learn of the return, and the new peak and
            // min_gap would have nothing to start from. It gets the same reading and time that led
            // to the verdict.
            if (verdict == Verdict::give_back) watch.given_back(reading, start + step.at);
        }
    }
}

}  // namespace
}  // namespace qm
