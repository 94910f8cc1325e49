/*
 * Takes the smallest of physical memory and whatever cgroup limits can be read. Limits in the v2
 * tree are gathered from the process's own group upwards, then the v1 limit file is tried. Each
 * figure passes through an optional where empty means no known bound, so absent files simply drop
 * out.
 */
#include "app/memory/available_memory.hpp"
#include "base/decimal.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace qm {

namespace {

// cgroup v1 writes "no limit" as a number near 2^63, rounded to pages.
constexpr std::uint64_t V1_UNLIMITED = std::uint64_t{1} << 62;

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::uint64_t> tighter(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

std::optional<std::uint64_t> cgroup_limit() {
    std::optional<std::uint64_t> limit;
    if (const auto membership = read_file("/proc/self/cgroup")) {
        if (auto path = cgroup_v2_path(*membership)) {
            // Every level up to the root may set its own limit.
            for (;;) {
                if (const auto text = read_file("/sys/fs/cgroup" + *path + "/memory.max"))
                    limit = tighter(limit, parse_cgroup_limit(*text));
                if (path->empty() || *path == "/") break;
                // "/a/b" becomes "/a", then "", whose pass reads the root's own file and ends the
                // loop.
                path->erase(path->rfind('/'));
            }
        }
    }
    if (const auto v1 = read_file("/sys/fs/cgroup/memory/memory.limit_in_bytes"))
        limit = tighter(limit, parse_cgroup_limit(*v1));
    return limit;
}

}  // namespace

std::optional<std::uint64_t> parse_cgroup_limit(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    // "max" and anything past 64 bits are no limit we can use.
    const ParsedDecimal value = parse_decimal(text, std::numeric_limits<std::uint64_t>::max());
    // The v1 figure is page-rounded, so it is compared with 2^62, safely below 2^63, rather than
    // matched exactly.
    if (value.error || value.value >= V1_UNLIMITED) return std::nullopt;
    return value.value;
}

std::optional<std::string> cgroup_v2_path(std::string_view proc_self_cgroup) {
    std::istringstream lines{std::string(proc_self_cgroup)};
    std::string line;
    // Keeps the leading slash: "0::/a" gives "/a". cgroup_limit() relies on it, since its rfind
    // must find a slash to cut at.
    while (std::getline(lines, line))
        if (line.starts_with("0::/")) return line.substr(3);
    return std::nullopt;
}

std::uint64_t available_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::optional<std::uint64_t> physical =
        pages > 0 && page_size > 0
            ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size))
            : std::nullopt;
    // A cgroup limit above physical memory has no effect, as the smaller wins; with neither known,
    // 1 GiB is assumed.
    return tighter(cgroup_limit(), physical).value_or(std::uint64_t{1} << 30);
}

}  // namespace qm
