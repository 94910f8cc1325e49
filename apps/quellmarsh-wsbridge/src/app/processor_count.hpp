#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Where the CPU controller's hierarchy is mounted, from a line of
// /proc/self/mountinfo: the unified one (cgroup2), or a v1 one that holds
// "cpu" among its controllers.
struct CpuCgroupMount {
    bool unified = false;
    std::string root;   // the hierarchy's directory that the mount shows
    std::string point;  // where it is mounted
};

// The CPU controller's mounts in the text of /proc/self/mountinfo, v1 ones first.
std::vector<CpuCgroupMount> cpu_cgroup_mounts(std::string_view mountinfo);

// The process's group in a hierarchy, from the text of /proc/self/cgroup: its
// "0::/path" line for the unified one, else the line whose controllers hold
// "cpu"; nullopt where it has none.
std::optional<std::string> cgroup_path(std::string_view proc_self_cgroup, bool unified);

// The directories whose quotas bind a group, the group's own first, up to the
// mount point itself.
std::vector<std::string> quota_directories(const CpuCgroupMount& mount, std::string_view group);

// Processors a cgroup v2 cpu.max ("QUOTA PERIOD" or "max PERIOD") lets the
// group keep busy, rounded up and at least 1; nullopt for no quota or text
// it cannot read.
std::optional<std::size_t> cpu_max_processors(std::string_view cpu_max);
// The same from cgroup v1's cpu.cfs_quota_us ("-1": none) and cpu.cfs_period_us.
std::optional<std::size_t> cfs_quota_processors(std::string_view quota, std::string_view period);

// The workers `affinity` processors allow under the quotas of a cgroup and
// its ancestors: the smallest quota wins, and there is at least one.
std::size_t processors_allowed(std::size_t affinity, std::span<const std::optional<std::size_t>> quotas);

// Processors this process may keep busy: its CPU affinity, under its
// cgroup's CPU quota (v2, or v1 where the CPU controller is there). Not the
// machine's count.
std::size_t available_processors();

}  // namespace qm
