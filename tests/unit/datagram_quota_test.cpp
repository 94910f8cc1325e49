// The per-connection datagram quotas: the buckets' arithmetic on a clock
// the test moves, and the two options that set them.
#include "command_line_args.hpp"
#include "policy/datagram_quota.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = DatagramBucket::Clock;

// A scripted run of datagrams against one bucket: at each step, after the
// clock has moved on by `after`, `count` datagrams of `bytes` each, of
// which `admitted` go through.
struct Step {
    // Counted from the previous step, or from the bucket's creation for the first one. It may be
    // negative, which sets the clock back.
    Clock::duration after;
    int count;
    std::uint64_t bytes;
    // Only how many go through, not which ones. All datagrams of a step have the same size and the
    // same instant.
    int admitted;
};

// The steps of a case share one bucket, so what a step leaves behind decides the next. At 3 per
// second, 200ms after the burst is spent there is 0.6 of a token and the datagram is refused;
// another 200ms makes 1.2 and one goes. That holds only if a refused call keeps the fraction. With
// both quotas set, two datagrams of 400 bytes leave 200 bytes and 3 of the count; the two refused
// ones must take nothing, or the three of 50 bytes would not all pass.
TEST(DatagramBucket, AdmitsASecondsWorthThenRefillsWithTime) {
    const struct {
        const char* name;
        DatagramQuota quota;
        std::vector<Step> steps;
    } cases[] = {
        {"the burst is one second of the rate", {.datagrams_per_second = 10}, {{0s, 15, 100, 10}}},
        {"nothing more at the same instant", {.datagrams_per_second = 10}, {{0s, 10, 1, 10}, {0s, 5, 1, 0}}},
        {"a tenth of a second gives one back", {.datagrams_per_second = 10}, {{0s, 10, 1, 10}, {100ms, 3, 1, 1}}},
        {"less than a token's time gives none yet",
         {.datagrams_per_second = 10},
         {{0s, 10, 1, 10}, {99ms, 1, 1, 0}, {1ms, 1, 1, 1}}},
        {"parts of a token add up across calls",
         {.datagrams_per_second = 3},
         {{0s, 3, 1, 3}, {200ms, 1, 1, 0}, {200ms, 1, 1, 1}}},
        {"a long pause fills it only to one second",
         {.datagrams_per_second = 10},
         {{0s, 10, 1, 10}, {1h, 25, 1, 10}}},
        {"a clock gone back adds nothing, nor does its way back",
         {.datagrams_per_second = 2},
         {{0s, 2, 1, 2}, {-1s, 1, 1, 0}, {1s, 1, 1, 0}, {500ms, 2, 1, 1}}},
        {"bytes: a datagram that does not fit waits, a smaller one goes",
         {.bytes_per_second = 1000},
         {{0s, 3, 300, 3}, {0s, 1, 101, 0}, {0s, 1, 100, 1}}},
        {"bytes: a datagram bigger than the whole burst never goes",
         {.bytes_per_second = 100},
         {{0s, 1, 101, 0}, {1h, 1, 101, 0}, {0s, 1, 100, 1}}},
        {"bytes: empty datagrams cost nothing", {.bytes_per_second = 1}, {{0s, 1, 1, 1}, {0s, 100, 0, 100}}},
        // The datagrams refused by one bucket take nothing from the other.
        {"both: the count runs out first",
         {.datagrams_per_second = 5, .bytes_per_second = 1000},
         {{0s, 10, 10, 5}, {1s, 5, 10, 5}}},
        {"both: the bytes run out first, and leave the count",
         {.datagrams_per_second = 5, .bytes_per_second = 1000},
         {{0s, 4, 400, 2}, {0s, 3, 50, 3}}},
        {"a high byte rate", {.bytes_per_second = DatagramQuota::MAX_RATE}, {{0s, 1000, 4096, 1000}, {1h, 1, 4096, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting a day after the clock's epoch keeps the step of -1s on the positive side of it.
        auto now = Clock::time_point{} + 24h;
        // A new bucket for each case starts full: a first step with no time passed already gets
        // the whole burst.
        DatagramBucket bucket(c.quota, now);
        for (std::size_t s = 0; s < c.steps.size(); ++s) {
            const auto& step = c.steps[s];
            now += step.after;
            int admitted = 0;
            // Asks again after a refusal, so refused datagrams are also shown to cost nothing.
            for (int i = 0; i < step.count; ++i) admitted += bucket.admit(now, step.bytes) ? 1 : 0;
            EXPECT_EQ(admitted, step.admitted) << "step " << s;
        }
    }
}

// Ten times the quota within one second: exactly one burst goes through,
// and the next second exactly the quota again.
TEST(DatagramBucket, TenTimesTheQuotaGetsExactlyTheQuotaPerSecond) {
    auto now = Clock::time_point{} + 1h;
    DatagramBucket bucket({.datagrams_per_second = 50}, now);
    for (int second = 0; second < 3; ++second) {
        int admitted = 0;
        for (int i = 0; i < 500; ++i) {
            admitted += bucket.admit(now, 20) ? 1 : 0;
            // The clock moves after the call, so the first second covers 0 to 998ms and the next
            // one opens at exactly 1000ms.
            now += 2ms;  // 500 in one second
        }
        // By 998ms the refill has earned 49.9 tokens, of which 49 are whole, on top of the burst
        // of 50: 99 in all. The fiftieth completes at 1000ms and counts for the next second, which
        // therefore gets 50, as does the one after.
        EXPECT_EQ(admitted, second == 0 ? 50 + 49 : 50) << "second " << second;
    }
}

// K, M and G are powers of 1024 in either case, so 7G is 7516192768 and stays below the largest
// accepted value, 8000000000.
TEST(DatagramQuotaOptions, AcceptedValuesReachConfig) {
    const struct {
        std::vector<std::string_view> args;
        // Zero stands for no quota, whether the option is left out or the rate is given as 0.
        std::uint64_t datagrams, bytes;
    } cases[] = {
        {{}, 0, 0},
        {{"--max-datagram-rate", "100"}, 100, 0},
        {{"--max-datagram-rate=0"}, 0, 0},
        {{"--max-datagram-rate=4294967295"}, 4294967295u, 0},
        {{"--max-datagram-bytes", "64K"}, 0, 64 * 1024},
        {{"--max-datagram-bytes=2m", "--max-datagram-rate=30"}, 30, 2 * 1024 * 1024},
        {{"--max-datagram-bytes=1500"}, 0, 1500},
        {{"--max-datagram-bytes=7G"}, 0, 7ull << 30},
        {{"--max-datagram-bytes=8000000000"}, 0, 8'000'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const auto result = parse(c.args);
        const Cli* cli = std::get_if<Cli>(&result);
        // The error text is evaluated only when the check fails, which matters because std::get
        // throws if the result holds a Cli. ASSERT also leaves the test before the null pointer is
        // dereferenced.
        ASSERT_NE(cli, nullptr) << std::get<CliExit>(result).err;
        const auto config = Config::from_cli(*cli);
        ASSERT_TRUE(config);
        EXPECT_EQ(config->connection.datagram_quota.datagrams_per_second, c.datagrams);
        EXPECT_EQ(config->connection.datagram_quota.bytes_per_second, c.bytes);
        // The sum is nonzero as soon as one of the two quotas is set.
        EXPECT_EQ(config->connection.datagram_quota.any(), c.datagrams + c.bytes != 0);
    }
}

// The numeric limits are probed from just outside: 4294967296 is one more than the largest
// accepted rate, and 8G exceeds the byte limit although 7G fits. The rate takes no suffix, and
// repeating an option is an error even though each value alone would be valid.
TEST(DatagramQuotaOptions, BadValuesAreCommandLineErrors) {
    const struct {
        std::vector<std::string_view> args;
        std::string message;
    } cases[] = {
        {{"--max-datagram-rate=-1"}, "invalid value '-1' for '--max-datagram-rate <N>': invalid digit found in string"},
        {{"--max-datagram-rate", "4294967296"},
         "invalid value '4294967296' for '--max-datagram-rate <N>': number too large to fit in target type"},
        {{"--max-datagram-rate", "10K"}, "invalid value '10K' for '--max-datagram-rate <N>': invalid digit found in string"},
        {{"--max-datagram-rate=1", "--max-datagram-rate=2"},
         "the argument '--max-datagram-rate <N>' cannot be used multiple times"},
        {{"--max-datagram-bytes", "0"}, "invalid value '0' for '--max-datagram-bytes <BYTES>': the budget must be at least one byte"},
        {{"--max-datagram-bytes", "1.5K"},
         "invalid value '1.5K' for '--max-datagram-bytes <BYTES>': expected a number of bytes, optionally followed by K, M "
         "or G"},
        {{"--max-datagram-bytes", "8G"},
         "invalid value '8G' for '--max-datagram-bytes <BYTES>': 8589934592 is not in 1..=8000000000"},
        {{"--max-datagram-bytes=1K", "--max-datagram-bytes=2K"},
         "the argument '--max-datagram-bytes <BYTES>' cannot be used multiple times"},
    };
    for (const auto& c : cases) expect_usage_error(c.args, c.message);
}

}  // namespace
}  // namespace qm
