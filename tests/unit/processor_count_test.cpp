// How many workers the machine's limits allow: the CPU affinity, under the
// smallest CPU quota along the cgroup's path, and never none.
#include "app/processor_count.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

TEST(ProcessorCount, UnifiedCgroupPathIsTheZeroLine) {
    EXPECT_EQ(unified_cgroup_path("0::/system.slice/bridge.service\n"), "/system.slice/bridge.service");
    // A hybrid host lists the v1 hierarchies first.
    EXPECT_EQ(unified_cgroup_path("12:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice\n0::/user.slice/a\n"),
              "/user.slice/a");
    EXPECT_EQ(unified_cgroup_path("0::/"), "/");
    EXPECT_EQ(unified_cgroup_path("4:cpu:/docker/abc\n"), std::nullopt);
    EXPECT_EQ(unified_cgroup_path(""), std::nullopt);
}

TEST(ProcessorCount, CpuMaxRoundsUpAndMaxIsNoQuota) {
    const struct {
        std::string text;
        std::optional<std::size_t> processors;
    } cases[] = {
        {"max 100000\n", std::nullopt},
        {"200000 100000\n", 2},
        {"150000 100000\n", 2},  // one and a half processors keep two workers busy
        {"50000 100000", 1},
        {"1000 100000\n", 1},
        {"6400000 100000\n", 64},
        {"100000 0\n", std::nullopt},
        {"100000\n", std::nullopt},
        {"", std::nullopt},
        {"-1 100000\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cpu_max_processors(c.text), c.processors) << c.text;
}

TEST(ProcessorCount, SmallestQuotaBoundsTheAffinity) {
    const struct {
        std::size_t affinity;
        std::vector<std::string> quotas;
        std::size_t workers;
    } cases[] = {
        {15, {}, 15},
        {15, {"max 100000\n", "max 100000\n"}, 15},
        {15, {"200000 100000\n"}, 2},
        // A parent's quota binds a child without one, and the smaller wins.
        {15, {"max 100000\n", "300000 100000\n", "500000 100000\n"}, 3},
        {2, {"800000 100000\n"}, 2},
        {0, {}, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(processors_allowed(c.affinity, c.quotas), c.workers) << c.affinity << " " << c.quotas.size();
}

}  // namespace
}  // namespace qm
