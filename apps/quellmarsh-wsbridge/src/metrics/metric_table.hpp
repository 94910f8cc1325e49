#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qm {

enum class HandshakeStage : std::uint8_t { upgrade, handshake, policy, tls };
enum class Direction : std::uint8_t { to_server, to_client };
enum class DropReason : std::uint8_t { source_ip, source_port };
enum class TimeoutPhase : std::uint8_t { handshake, idle };
enum class RefusalReason : std::uint8_t { limit, per_ip_limit };

// A family's label and its values, in the order of the enum that indexes them.
template <class Label>
struct LabelSet;

// One sample, without a label.
struct Unlabelled {};

// One sample per worker thread, in the order the workers were added.
struct ByWorker {};

template <>
struct LabelSet<HandshakeStage> {
    static constexpr std::string_view name = "stage";
    static constexpr std::array<std::string_view, 4> values = {"upgrade", "handshake", "policy", "tls"};
};
template <>
struct LabelSet<Direction> {
    static constexpr std::string_view name = "direction";
    static constexpr std::array<std::string_view, 2> values = {"to_server", "to_client"};
};
template <>
struct LabelSet<DropReason> {
    static constexpr std::string_view name = "reason";
    static constexpr std::array<std::string_view, 2> values = {"source_ip", "source_port"};
};
template <>
struct LabelSet<TimeoutPhase> {
    static constexpr std::string_view name = "phase";
    static constexpr std::array<std::string_view, 2> values = {"handshake", "idle"};
};
template <>
struct LabelSet<RefusalReason> {
    static constexpr std::string_view name = "reason";
    static constexpr std::array<std::string_view, 2> values = {"limit", "per_ip_limit"};
};
template <>
struct LabelSet<ByWorker> {
    static constexpr std::string_view name = "worker";
};

}  // namespace qm

// Every metric, once, in the order a scrape lists them. Three kinds of row:
//   COUNTED(member, cell, label, name, help): each worker counts it in
//     ConnectionCounters::member (a Counter or Gauge, one per label value),
//     the scrape sums the workers and exposes the sum as it is.
//   TALLIED(member, cell): counted and summed the same way, but exposed only
//     through a DERIVED family.
//   DERIVED(value, label, name, type, help): exposed; value(snapshot) gives
//     its samples, one or one per label value.
#define QM_METRICS(COUNTED, TALLIED, DERIVED)                                                                       \
    TALLIED(connections_total, Counter)                                                                            \
    /* Written by the worker's accept loop, as accept_errors is. */                                                \
    TALLIED(refused_by_limit, Counter)                                                                             \
    TALLIED(refused_per_address, Counter)                                                                          \
    DERIVED(accepted, Unlabelled, "quellmarsh_connections_total", counter, "WebSocket connections accepted.")      \
    DERIVED(accepted_by_each_worker, ByWorker, "quellmarsh_worker_connections_total", counter,                     \
            "WebSocket connections accepted by each worker thread; the kernel spreads them.")                      \
    COUNTED(connections_open, Gauge, Unlabelled, "quellmarsh_connections_open",                                    \
            "Connections accepted and not yet ended.")                                                             \
    COUNTED(connections_relaying, Gauge, Unlabelled, "quellmarsh_connections_relaying",                            \
            "Open connections past a successful handshake.")                                                       \
    COUNTED(handshake_failures, Counter, HandshakeStage, "quellmarsh_handshake_failures_total",                    \
            "Connections ended before relaying: a failed TLS handshake, a refused upgrade, a failed handshake, "   \
            "or an origin or destination the policy does not allow.")                                              \
    COUNTED(closed_before_request, Counter, Unlabelled, "quellmarsh_connections_closed_before_request_total",      \
            "Connections that ended before their first byte, as port checks do; not handshake failures.")          \
    COUNTED(datagrams, Counter, Direction, "quellmarsh_datagrams_total", "Datagrams relayed.")                     \
    COUNTED(payload_bytes, Counter, Direction, "quellmarsh_payload_bytes_total",                                   \
            "Payload bytes of the datagrams relayed.")                                                             \
    COUNTED(datagrams_dropped, Counter, DropReason, "quellmarsh_datagrams_dropped_total",                          \
            "Datagrams from the game server side dropped for their source.")                                       \
    COUNTED(timeouts, Counter, TimeoutPhase, "quellmarsh_timeouts_total",                                          \
            "Connections ended by a deadline: the handshake's, or the client's silence while relaying.")           \
    DERIVED(refused, RefusalReason, "quellmarsh_connections_refused_total", counter,                               \
            "Connections accepted and closed at once, unserved.")                                                  \
    COUNTED(pings_sent, Counter, Unlabelled, "quellmarsh_pings_sent_total",                                        \
            "Pings sent to clients that had been silent.")                                                         \
    COUNTED(accept_errors, Counter, Unlabelled, "quellmarsh_accept_errors_total",                                  \
            "Failed accepts on the WebSocket listener.")                                                           \
    DERIVED(buffered_input, Unlabelled, "quellmarsh_buffered_input_bytes", gauge,                                  \
            "Bytes held in incoming messages not yet complete, across all connections.")                           \
    DERIVED(budget_refusals, Unlabelled, "quellmarsh_budget_refusals_total", counter,                              \
            "Connections failed because their incoming message did not fit the memory budget.")                    \
    DERIVED(process_figure<&ProcessStats::resident_memory_bytes>, Unlabelled, "process_resident_memory_bytes",     \
            gauge, "Resident memory size in bytes.")                                                               \
    DERIVED(process_figure<&ProcessStats::open_fds>, Unlabelled, "process_open_fds", gauge,                        \
            "Number of open file descriptors.")                                                                    \
    DERIVED(process_figure<&ProcessStats::max_fds>, Unlabelled, "process_max_fds", gauge,                          \
            "Maximum number of open file descriptors.")                                                            \
    DERIVED(process_figure<&ProcessStats::cpu_seconds>, Unlabelled, "process_cpu_seconds_total", counter,          \
            "Total user and system CPU time spent in seconds.")                                                    \
    DERIVED(process_figure<&ProcessStats::start_time_seconds>, Unlabelled, "process_start_time_seconds", gauge,    \
            "Start time of the process since unix epoch in seconds.")
