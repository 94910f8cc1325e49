#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// The cgroup v2 path in the text of /proc/self/cgroup (its "0::/path"
// line); nullopt where the process has no unified cgroup.
std::optional<std::string> unified_cgroup_path(std::string_view proc_self_cgroup);

// Processors a cgroup's cpu.max ("QUOTA PERIOD" or "max PERIOD") lets the
// group keep busy, rounded up and at least 1; nullopt for no quota or text
// it cannot read.
std::optional<std::size_t> cpu_max_processors(std::string_view cpu_max);

// The workers `affinity` processors allow under the cpu.max texts of a
// cgroup and its ancestors: the smallest quota wins, and there is at least one.
std::size_t processors_allowed(std::size_t affinity, std::span<const std::string> cpu_max_texts);

// Processors this process may keep busy: its CPU affinity, under its
// cgroup's CPU quota. Not the machine's count.
std::size_t available_processors();

}  // namespace qm
