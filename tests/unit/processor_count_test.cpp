// How many workers the machine's limits allow: the CPU affinity, under the
// smallest CPU quota along the cgroup's path, and never none.
#include "app/processor_count.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

// In a mountinfo line the filesystem type follows the lone dash, and the optional fields before
// that dash, such as shared:10, may be absent, so the type has no fixed position. Of the five
// lines only two carry the cpu controller. The cpuacct and cpuset mounts must be passed over
// although their paths also start with "cpu".
TEST(ProcessorCount, MountsOfTheCpuControllerV1First) {
    const std::string mountinfo =
        "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "37 36 0:33 / /sys/fs/cgroup/unified rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n"
        "38 36 0:34 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:10 - cgroup cgroup rw,cpu,cpuacct\n"
        "39 36 0:35 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
        "40 36 0:36 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n";
    const auto mounts = cpu_cgroup_mounts(mountinfo);
    ASSERT_EQ(mounts.size(), 2u);
    // The v1 mount leads the result although the unified one stands earlier in the text.
    EXPECT_FALSE(mounts[0].unified);
    EXPECT_EQ(mounts[0].root, "/docker/abc");
    EXPECT_EQ(mounts[0].point, "/sys/fs/cgroup/cpu,cpuacct");
    EXPECT_TRUE(mounts[1].unified);
    EXPECT_EQ(mounts[1].point, "/sys/fs/cgroup/unified");
    EXPECT_TRUE(cpu_cgroup_mounts("25 1 0:22 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n").empty());
}

// A v1 line's controller list is matched by whole names: "2:cpuacct:/y" comes before "1:cpu:/z",
// yet the answer is /z. A hierarchy without a line gives nullopt, which differs from the root
// group "/". The last line may lack its newline.
TEST(ProcessorCount, GroupOfEachHierarchy) {
    const struct {
        std::string text;
        bool unified;
        std::optional<std::string> group;
    } cases[] = {
        {"0::/system.slice/bridge.service\n", true, "/system.slice/bridge.service"},
        // A hybrid host lists the v1 hierarchies first.
        {"12:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice\n0::/user.slice/a\n", true, "/user.slice/a"},
        {"12:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice\n0::/user.slice/a\n", false, "/user.slice"},
        {"3:cpuset:/x\n2:cpuacct:/y\n1:cpu:/z\n", false, "/z"},
        {"0::/", true, "/"},
        {"4:cpu:/docker/abc\n", true, std::nullopt},
        {"0::/a\n", false, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cgroup_path(c.text, c.unified), c.group) << c.text << c.unified;
}

// The mount's root is cut from the front of the group and the rest is appended to the mount point;
// then one component at a time is dropped until the mount point is left. With root /docker/abc,
// the group /docker/abc/x leaves /x, which gives cpu/x and then cpu. The innermost directory comes
// first, and the mount point ends each list, without a trailing slash.
TEST(ProcessorCount, QuotasBindFromTheGroupUpToTheMount) {
    const struct {
        CpuCgroupMount mount;
        std::string group;
        std::vector<std::string> directories;
    } cases[] = {
        {{true, "/", "/sys/fs/cgroup"}, "/a/b", {"/sys/fs/cgroup/a/b", "/sys/fs/cgroup/a", "/sys/fs/cgroup"}},
        {{true, "/", "/sys/fs/cgroup"}, "/", {"/sys/fs/cgroup"}},
        // The mount shows the container's own part of the hierarchy.
        {{false, "/docker/abc", "/sys/fs/cgroup/cpu"}, "/docker/abc/x", {"/sys/fs/cgroup/cpu/x", "/sys/fs/cgroup/cpu"}},
        {{false, "/docker/abc", "/sys/fs/cgroup/cpu"}, "/docker/abc", {"/sys/fs/cgroup/cpu"}},
        // A group outside what the mount shows: only the mount's own quota is seen.
        {{false, "/docker/abc", "/sys/fs/cgroup/cpu"}, "/other", {"/sys/fs/cgroup/cpu"}},
    };
    for (const auto& c : cases) EXPECT_EQ(quota_directories(c.mount, c.group), c.directories) << c.group;
}

// The result is quota over period, rounded up: 150000 over 100000 is 1.5 and gives 2, and 1000
// over 100000 gives 1, so a small quota does not become zero workers. A zero or missing period, a
// negative quota and an empty text all count as no quota.
TEST(ProcessorCount, QuotasRoundUpAndNoneIsNoQuota) {
    const struct {
        std::string text;
        std::optional<std::size_t> processors;
    } cpu_max[] = {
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
    for (const auto& c : cpu_max) EXPECT_EQ(cpu_max_processors(c.text), c.processors) << c.text;

    // Version 1 keeps quota and period in separate texts and writes -1 for no limit. The rounding
    // is the same: 250000 over 100000 is 2.5 and gives 3.
    const struct {
        std::string quota, period;
        std::optional<std::size_t> processors;
    } cfs[] = {
        {"-1\n", "100000\n", std::nullopt},
        {"200000\n", "100000\n", 2},
        {"250000\n", "100000\n", 3},
        {"50000\n", "100000\n", 1},
        {"200000\n", "0\n", std::nullopt},
        {"", "100000\n", std::nullopt},
    };
    for (const auto& c : cfs) EXPECT_EQ(cfs_quota_processors(c.quota, c.period), c.processors) << c.quota;
}

// Quotas can only lower the affinity: 8 allowed on 2 processors is still 2. Entries without a
// value are skipped, not taken as zero, and an affinity of 0 is raised to 1.
TEST(ProcessorCount, SmallestQuotaBoundsTheAffinity) {
    const struct {
        std::size_t affinity;
        std::vector<std::optional<std::size_t>> quotas;
        std::size_t workers;
    } cases[] = {
        {15, {}, 15},
        {15, {std::nullopt, std::nullopt}, 15},
        {15, {2}, 2},
        // A parent's quota binds a child without one, and the smaller wins.
        {15, {std::nullopt, 3, 5}, 3},
        {2, {8}, 2},
        {0, {}, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(processors_allowed(c.affinity, c.quotas), c.workers) << c.affinity << " " << c.quotas.size();
}

}  // namespace
}  // namespace qm
