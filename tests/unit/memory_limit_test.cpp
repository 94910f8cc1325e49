#include "app/memory/available_memory.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(MemoryLimit, CgroupLimitFiles) {
    const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
        {"max\n", std::nullopt},                         // v2, no limit
        {"536870912\n", 536870912},                      // v2 or v1, 512 MiB
        {"9223372036854771712\n", std::nullopt},         // v1, no limit
        {"", std::nullopt},
        {"12abc\n", std::nullopt},
        {"99999999999999999999999\n", std::nullopt},
        // Past 64 bits: no limit, not the value wrapped around (here 1 byte).
        {"18446744073709551617\n", std::nullopt},
    };
    for (const auto& [text, limit] : cases) EXPECT_EQ(parse_cgroup_limit(text), limit) << text;
}

TEST(MemoryLimit, CgroupV2PathOfThisProcess) {
    EXPECT_EQ(cgroup_v2_path("0::/system.slice/bridge.service\n"), "/system.slice/bridge.service");
    EXPECT_EQ(cgroup_v2_path("0::/\n"), "/");
    // A hybrid host lists v1 hierarchies first.
    EXPECT_EQ(cgroup_v2_path("12:memory:/user.slice\n1:name=systemd:/x\n0::/user.slice/a\n"), "/user.slice/a");
    EXPECT_EQ(cgroup_v2_path("4:memory:/docker/abc\n"), std::nullopt);
}

TEST(MemoryLimit, AvailableMemoryIsPlausible) {
    const auto bytes = available_memory();
    EXPECT_GT(bytes, std::uint64_t{64} << 20);
    EXPECT_LT(bytes, std::uint64_t{1} << 50);
}

}  // namespace
}  // namespace qm
