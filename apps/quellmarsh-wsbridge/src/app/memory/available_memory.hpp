#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The memory this process may use: the tightest memory limit of its cgroup
// and the cgroups above it, else the machine's physical memory.
std::uint64_t available_memory();

// A cgroup memory limit file's content: "max" (v2) or an unlimited v1 value gives none.
std::optional<std::uint64_t> parse_cgroup_limit(std::string_view text);

// The process's cgroup v2 path from /proc/self/cgroup ("0::/a/b" gives "/a/b").
std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup);

}  // namespace qm
