/*
 * Counts the processors this process can keep busy: its CPU affinity, lowered by the CPU quotas of
 * its cgroup and that group's ancestors. available_processors() reads the mounts and the group's
 * path from /proc, walks from the group's directory up to each mount point, and turns the quota
 * files found there into counts. The parsing steps take text instead of opening files, so they
 * work without a real cgroup tree. A quota that is absent or cannot be read becomes nullopt and
 * sets no limit, which leaves the affinity to decide.
 */
#include "app/processor_count.hpp"

#include "base/decimal.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>

namespace qm {

namespace {

// The words for "no quota", "max" in v2 and "-1" in v1, get no test of their own: they are not
// unsigned decimals, so they end as nullopt here.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    const ParsedDecimal parsed = parse_decimal(text, std::numeric_limits<std::uint64_t>::max());
    if (parsed.error) return std::nullopt;
    return parsed.value;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

// Calls `each` with every line of `text`.
template <class Each>
void for_each_line(std::string_view text, Each&& each) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Without a newline, `end` is npos and substr takes the rest. After a final newline the
        // text is empty and the loop ends, so no empty line is reported behind it.
        each(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

// Empty parts are kept: "a,,b" gives three parts and an empty text gives one. The parts are views
// into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return parts;
        text.remove_prefix(end + 1);
    }
}

// Compares whole names, so "cpu" is not found in "cpuset,cpuacct", as a plain substring search
// would have it.
bool lists(std::string_view comma_separated, std::string_view name) {
    const auto names = split(comma_separated, ',');
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<std::size_t> processors(std::uint64_t quota, std::uint64_t period) {
    if (period == 0) return std::nullopt;
    // Rounds up: 150000 of 100000 gives 1 + 1 = 2, and 50000 of 100000 gives 0 + 1 = 1. Adding the
    // remainder's test afterwards cannot overflow the way quota + period - 1 could. The max covers
    // a quota of 0.
    return std::max<std::uint64_t>(1, quota / period + (quota % period != 0));
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    // Reads until the end instead of asking for the size, since files under /proc report a size of
    // 0.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t affinity_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails, for one, where the kernel's CPU mask is larger than cpu_set_t; the count is then 1.
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

std::optional<std::size_t> quota_in(const std::string& directory, bool unified) {
    if (unified) {
        const auto text = read_file(directory + "/cpu.max");
        return text ? cpu_max_processors(*text) : std::nullopt;
    }
    const auto quota = read_file(directory + "/cpu.cfs_quota_us");
    const auto period = read_file(directory + "/cpu.cfs_period_us");
    return quota && period ? cfs_quota_processors(*quota, *period) : std::nullopt;
}

}  // namespace

std::vector<CpuCgroupMount> cpu_cgroup_mounts(std::string_view mountinfo) {
    std::vector<CpuCgroupMount> v1, unified;
    for_each_line(mountinfo, [&](std::string_view line) {
        // "ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS"
        const auto dash = line.find(" - ");
        if (dash == std::string_view::npos) return;
        const auto fields = split(line.substr(0, dash), ' ');
        const auto after = split(line.substr(dash + 3), ' ');
        // Guards the indexes used below: 3 and 4 in `fields`, 2 in `after`. The optional tags vary
        // in number, which is why the type is found behind the dash and not at a fixed field.
        if (fields.size() < 5 || after.size() < 3) return;
        CpuCgroupMount mount{false, std::string(fields[3]), std::string(fields[4])};
        if (after[0] == "cgroup2") {
            mount.unified = true;
            unified.push_back(std::move(mount));
        } else if (after[0] == "cgroup" && lists(after[2], "cpu")) {
            v1.push_back(std::move(mount));
        }
    });
    v1.insert(v1.end(), unified.begin(), unified.end());
    return v1;
}

std::optional<std::string> cgroup_path(std::string_view proc_self_cgroup, bool unified) {
    std::optional<std::string> found;
    for_each_line(proc_self_cgroup, [&](std::string_view line) {
        // "ID:CONTROLLERS:PATH"; the unified hierarchy's is "0::PATH".
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        // When the first colon is missing, first + 1 wraps to 0 and the second search means
        // nothing, so both are checked before use. for_each_line cannot stop early; `found` makes
        // it skip the lines after a match.
        if (found || first == std::string_view::npos || second == std::string_view::npos) return;
        const auto controllers = line.substr(first + 1, second - first - 1);
        const bool matches = unified ? line.substr(0, first) == "0" && controllers.empty() : lists(controllers, "cpu");
        if (matches) found = std::string(line.substr(second + 1));
    });
    return found;
}

std::vector<std::string> quota_directories(const CpuCgroupMount& mount, std::string_view group) {
    // In a cgroup namespace or a container, the mount shows a part of the
    // hierarchy only: the group's path is taken relative to it.
    std::string relative;
    // With root "/docker/ab", group "/docker/ab/web" leaves "/web". The added slash keeps
    // "/docker/abc" from matching. A group equal to the root, or outside it, leaves nothing, and
    // only the mount point is looked at.
    if (mount.root == "/" || group.starts_with(mount.root + "/")) relative = group.substr(mount.root == "/" ? 0 : mount.root.size());
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    std::vector<std::string> directories;
    for (;;) {
        directories.push_back(mount.point + relative);
        if (relative.empty()) return directories;
        // Drops the last component: "/a/b" becomes "/a", then "", which yields the mount point and
        // ends the loop. This relies on `relative` starting with a slash, as the kernel's group
        // paths do.
        relative.erase(relative.rfind('/'));
    }
}

std::optional<std::size_t> cpu_max_processors(std::string_view cpu_max) {
    cpu_max = trimmed(cpu_max);
    const auto space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto quota = parse_number(cpu_max.substr(0, space));
    const auto period = parse_number(cpu_max.substr(space + 1));
    if (!quota || !period) return std::nullopt;
    return processors(*quota, *period);
}

std::optional<std::size_t> cfs_quota_processors(std::string_view quota_text, std::string_view period_text) {
    const auto quota = parse_number(trimmed(quota_text));
    const auto period = parse_number(trimmed(period_text));
    if (!quota || !period) return std::nullopt;
    return processors(*quota, *period);
}

std::size_t processors_allowed(std::size_t affinity, std::span<const std::optional<std::size_t>> quotas) {
    std::size_t allowed = std::max<std::size_t>(affinity, 1);
    // Quotas of 2, none and 4 under an affinity of 8 give 2. With no quotas the affinity stands.
    for (const auto& quota : quotas)
        if (quota) allowed = std::min(allowed, *quota);
    return allowed;
}

std::size_t available_processors() {
    std::vector<std::optional<std::size_t>> quotas;
    const auto mountinfo = read_file("/proc/self/mountinfo");
    const auto cgroups = read_file("/proc/self/cgroup");
    if (mountinfo && cgroups)
        for (const auto& mount : cpu_cgroup_mounts(*mountinfo))
            if (const auto group = cgroup_path(*cgroups, mount.unified))
                for (const auto& directory : quota_directories(mount, *group))
                    quotas.push_back(quota_in(directory, mount.unified));
    return processors_allowed(affinity_count(), quotas);
}

}  // namespace qm
