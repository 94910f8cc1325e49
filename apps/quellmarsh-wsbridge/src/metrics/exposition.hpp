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
    std::uint64_t connections_total = 0;
    std::int64_t connections_open = 0;
    std::int64_t connections_relaying = 0;
    std::array<std::uint64_t, HANDSHAKE_STAGES> handshake_failures{};
    std::uint64_t closed_before_request = 0;
    std::array<std::uint64_t, DIRECTIONS> datagrams{};
    std::array<std::uint64_t, DIRECTIONS> payload_bytes{};
    std::array<std::uint64_t, DROP_REASONS> datagrams_dropped{};
    std::array<std::uint64_t, TIMEOUT_PHASES> timeouts{};
    std::uint64_t pings_sent = 0;
    std::uint64_t refused_by_limit = 0;
    std::uint64_t refused_per_address = 0;
    std::uint64_t accept_errors = 0;
    std::uint64_t buffered_input_bytes = 0;
    std::uint64_t budget_refusals = 0;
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
