#pragma once

#include "metrics/counters.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qm {

struct ProcessStats {
    std::uint64_t resident_memory_bytes = 0;
    std::uint64_t open_fds = 0;
    std::uint64_t max_fds = 0;  // the soft RLIMIT_NOFILE, which accept runs into
    double cpu_seconds = 0;
    double start_time_seconds = 0;  // since the Unix epoch
};

// Every worker's counters summed, and the process's own figures.
struct MetricsSnapshot {
#define QM_SUM_MEMBER(feature, member, cell, label, ...) PerLabel<cell::value_type, label> member{};
#define QM_TALLY_SUM_MEMBER(member, cell) cell::value_type member{};
#define QM_NO_MEMBER(...)
    QM_METRICS(QM_SUM_MEMBER, QM_TALLY_SUM_MEMBER, QM_NO_MEMBER)
#undef QM_SUM_MEMBER
#undef QM_TALLY_SUM_MEMBER
#undef QM_NO_MEMBER
    // Set by whoever owns them, not counted by the workers.
    std::uint64_t buffered_input_bytes = 0;
    std::uint64_t budget_refusals = 0;
    std::uint64_t sessions_detached = 0;
    // Which opt-in families the scrape shows.
    Features features;
    ProcessStats process;
    // Connections accepted by each worker, in the order they were added.
    std::vector<std::uint64_t> accepted_by_worker;

    // Adds one worker's counters.
    void add(const ConnectionCounters& worker);
};

// The Prometheus text exposition format, version 0.0.4.
inline constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
std::string render_metrics(const MetricsSnapshot& snapshot);

}  // namespace qm
