#include "app/processor_count.hpp"

#include "base/decimal.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

namespace qm {

namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
    const ParsedDecimal parsed = parse_decimal(text, std::numeric_limits<std::uint64_t>::max());
    if (parsed.error) return std::nullopt;
    return parsed.value;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t affinity_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

}  // namespace

std::optional<std::string> unified_cgroup_path(std::string_view proc_self_cgroup) {
    while (!proc_self_cgroup.empty()) {
        const auto end = proc_self_cgroup.find('\n');
        const std::string_view line = proc_self_cgroup.substr(0, end);
        if (line.starts_with("0::/")) return std::string(line.substr(3));
        if (end == std::string_view::npos) break;
        proc_self_cgroup.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::optional<std::size_t> cpu_max_processors(std::string_view cpu_max) {
    cpu_max = trimmed(cpu_max);
    const auto space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto quota = parse_number(cpu_max.substr(0, space));
    const auto period = parse_number(cpu_max.substr(space + 1));
    if (!quota || !period || *period == 0) return std::nullopt;
    return std::max<std::uint64_t>(1, *quota / *period + (*quota % *period != 0));
}

std::size_t processors_allowed(std::size_t affinity, std::span<const std::string> cpu_max_texts) {
    std::size_t allowed = std::max<std::size_t>(affinity, 1);
    for (const auto& text : cpu_max_texts)
        if (const auto quota = cpu_max_processors(text)) allowed = std::min(allowed, *quota);
    return allowed;
}

std::size_t available_processors() {
    std::vector<std::string> quotas;
    const auto cgroups = read_file("/proc/self/cgroup");
    if (auto group = cgroups ? unified_cgroup_path(*cgroups) : std::nullopt) {
        // The group's own quota and every ancestor's bind it. In a cgroup
        // namespace the group is "/", and its quota sits at the mount itself.
        if (*group == "/") group->clear();
        while (true) {
            if (auto text = read_file("/sys/fs/cgroup" + *group + "/cpu.max")) quotas.push_back(std::move(*text));
            if (group->empty()) break;
            group->erase(group->rfind('/'));
        }
    }
    return processors_allowed(affinity_count(), quotas);
}

}  // namespace qm
