// A warning anyone can set off: a burst, then one summary a second, and
// nothing counted twice or lost.
#include "base/repeated_warning.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatedWarning::Clock;

// Each step: warnings at one moment, then what came out: the warnings
// written and the summaries (their counts) in that order.
struct Step {
    Clock::duration at;
    int warnings;
    int written;
    std::vector<std::uint64_t> summaries;
};

void play(const std::vector<Step>& steps, const std::string& name) {
    RepeatedWarning repeated;
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        int written = 0;
        std::vector<std::uint64_t> summaries;
        for (int w = 0; w < steps[i].warnings; ++w) {
            const auto verdict = repeated.note(start + steps[i].at);
            if (verdict.summary != 0) summaries.push_back(verdict.summary);
            written += verdict.write;
        }
        EXPECT_EQ(written, steps[i].written) << name << ", step " << i;
        EXPECT_EQ(summaries, steps[i].summaries) << name << ", step " << i;
    }
}

TEST(RepeatedWarning, BurstThenOneSummaryASecond) {
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a burst goes out whole", {{0ms, 10, 10, {}}}},
        {"past the burst, held back", {{0ms, 25, 10, {}}, {500ms, 5, 0, {}}}},
        // The summary comes with the first warning of the next second, which
        // is held back itself: the flood goes on.
        // The summary comes with the first warning of the next second; while
        // the flood goes on, that one is held back too.
        {"a flood: one summary a second",
         {{0ms, 30, 10, {}},
          {900ms, 5, 0, {}},
          {1000ms, 7, 0, {25}},
          {1900ms, 1, 0, {}},
          {2000ms, 3, 0, {8}},
          {2500ms, 1, 0, {}}}},
        // A whole second with nothing held back gives the burst back.
        {"the burst comes back after a quiet second",
         {{0ms, 12, 10, {}}, {500ms, 1, 0, {}}, {1500ms, 4, 4, {3}}, {1600ms, 7, 6, {}}}},
        {"not after a second that held some back", {{0ms, 12, 10, {}}, {999ms, 1, 0, {}}, {1000ms, 1, 0, {3}}}},
        {"sparse warnings are never held back",
         {{0ms, 3, 3, {}}, {1500ms, 3, 3, {}}, {3000ms, 3, 3, {}}, {4500ms, 3, 3, {}}}},
        {"within a second the burst is not renewed", {{0ms, 10, 10, {}}, {999ms, 1, 0, {}}}},
    };
    for (const auto& c : cases) play(c.steps, c.name);
}

TEST(RepeatedWarning, ASteadyRateAboveNothingQuietIsSummarised) {
    // Ten a second never fills a second's burst, but never leaves a quiet second either.
    RepeatedWarning repeated;
    const auto start = Clock::now();
    std::uint64_t written = 0, summarised = 0, summaries = 0;
    for (int i = 0; i < 30; ++i) {
        const auto verdict = repeated.note(start + i * 100ms);
        written += verdict.write;
        summarised += verdict.summary;
        summaries += verdict.summary != 0;
    }
    EXPECT_EQ(written, 10u);
    EXPECT_EQ(summaries, 2u);  // at 1.9 s and 2.9 s
    EXPECT_EQ(written + summarised + repeated.take_held_back(), 30u);
}

TEST(RepeatedWarning, WhatIsHeldBackIsSummarisedOnceWhenTheFloodStops) {
    RepeatedWarning repeated;
    const auto start = Clock::now();
    for (int i = 0; i < 15; ++i) (void)repeated.note(start);
    EXPECT_FALSE(repeated.note(start + 500ms).write);
    EXPECT_TRUE(repeated.holds_back());
    // Not before a second after the last line written.
    EXPECT_EQ(repeated.due_summary(start + 999ms), 0u);
    EXPECT_EQ(repeated.due_summary(start + 1s), 6u);
    EXPECT_EQ(repeated.due_summary(start + 5s), 0u);
    // The flood resumes before a quiet second: still held back.
    EXPECT_FALSE(repeated.note(start + 1200ms).write);
    EXPECT_EQ(repeated.take_held_back(), 1u);
    EXPECT_FALSE(repeated.holds_back());
}

}  // namespace
}  // namespace qm
