#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <iterator>

namespace qm {

namespace {

constexpr const char* STAGE_NAMES[HANDSHAKE_STAGES] = {"upgrade", "handshake", "policy", "tls"};
constexpr const char* DIRECTION_NAMES[DIRECTIONS] = {"to_server", "to_client"};
constexpr const char* DROP_NAMES[DROP_REASONS] = {"source_ip", "source_port"};
constexpr const char* TIMEOUT_NAMES[TIMEOUT_PHASES] = {"handshake", "idle"};
constexpr const char* REFUSAL_NAMES[2] = {"limit", "per_ip_limit"};

void family(std::string& out, const char* name, const char* type, const char* help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

template <class T>
void sample(std::string& out, const char* name, T value) {
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

template <class T, std::size_t N>
void labelled(std::string& out, const char* name, const char* label, const char* const (&values)[N],
              const std::array<T, N>& samples) {
    for (std::size_t i = 0; i < N; ++i)
        fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", name, label, values[i], samples[i]);
}

}  // namespace

void MetricsSnapshot::add(const ConnectionCounters& worker) {
    connections_total += worker.connections_total.get();
    connections_open += worker.connections_open.get();
    connections_relaying += worker.connections_relaying.get();
    for (std::size_t i = 0; i < HANDSHAKE_STAGES; ++i) handshake_failures[i] += worker.handshake_failures[i].get();
    closed_before_request += worker.closed_before_request.get();
    for (std::size_t i = 0; i < DIRECTIONS; ++i) {
        datagrams[i] += worker.datagrams[i].get();
        payload_bytes[i] += worker.payload_bytes[i].get();
    }
    for (std::size_t i = 0; i < DROP_REASONS; ++i) datagrams_dropped[i] += worker.datagrams_dropped[i].get();
    for (std::size_t i = 0; i < TIMEOUT_PHASES; ++i) timeouts[i] += worker.timeouts[i].get();
    pings_sent += worker.pings_sent.get();
    refused_per_address += worker.refused_per_address.get();
    refused_by_limit += worker.refused_by_limit.get();
    accept_errors += worker.accept_errors.get();
    accepted_by_worker.push_back(worker.connections_total.get() + worker.refused_by_limit.get());
}

std::string render_metrics(const MetricsSnapshot& s) {
    std::string out;
    family(out, "quellmarsh_connections_total", "counter", "WebSocket connections accepted.");
    sample(out, "quellmarsh_connections_total", s.connections_total + s.refused_by_limit);
    family(out, "quellmarsh_worker_connections_total", "counter",
           "WebSocket connections accepted by each worker thread; the kernel spreads them.");
    for (std::size_t i = 0; i < s.accepted_by_worker.size(); ++i)
        fmt::format_to(std::back_inserter(out), "quellmarsh_worker_connections_total{{worker=\"{}\"}} {}\n", i,
                       s.accepted_by_worker[i]);
    family(out, "quellmarsh_connections_open", "gauge", "Connections accepted and not yet ended.");
    sample(out, "quellmarsh_connections_open", s.connections_open);
    family(out, "quellmarsh_connections_relaying", "gauge", "Open connections past a successful handshake.");
    sample(out, "quellmarsh_connections_relaying", s.connections_relaying);
    family(out, "quellmarsh_handshake_failures_total", "counter",
           "Connections ended before relaying: a failed TLS handshake, a refused upgrade, a failed handshake, "
           "or an origin or destination the policy does not allow.");
    labelled(out, "quellmarsh_handshake_failures_total", "stage", STAGE_NAMES, s.handshake_failures);
    family(out, "quellmarsh_connections_closed_before_request_total", "counter",
           "Connections that ended before their first byte, as port checks do; not handshake failures.");
    sample(out, "quellmarsh_connections_closed_before_request_total", s.closed_before_request);
    family(out, "quellmarsh_datagrams_total", "counter", "Datagrams relayed.");
    labelled(out, "quellmarsh_datagrams_total", "direction", DIRECTION_NAMES, s.datagrams);
    family(out, "quellmarsh_payload_bytes_total", "counter", "Payload bytes of the datagrams relayed.");
    labelled(out, "quellmarsh_payload_bytes_total", "direction", DIRECTION_NAMES, s.payload_bytes);
    family(out, "quellmarsh_datagrams_dropped_total", "counter",
           "Datagrams from the game server side dropped for their source.");
    labelled(out, "quellmarsh_datagrams_dropped_total", "reason", DROP_NAMES, s.datagrams_dropped);
    family(out, "quellmarsh_timeouts_total", "counter",
           "Connections ended by a deadline: the handshake's, or the client's silence while relaying.");
    labelled(out, "quellmarsh_timeouts_total", "phase", TIMEOUT_NAMES, s.timeouts);
    family(out, "quellmarsh_connections_refused_total", "counter",
           "Connections accepted and closed at once, unserved.");
    labelled(out, "quellmarsh_connections_refused_total", "reason", REFUSAL_NAMES,
             std::array<std::uint64_t, 2>{s.refused_by_limit, s.refused_per_address});
    family(out, "quellmarsh_pings_sent_total", "counter", "Pings sent to clients that had been silent.");
    sample(out, "quellmarsh_pings_sent_total", s.pings_sent);
    family(out, "quellmarsh_accept_errors_total", "counter", "Failed accepts on the WebSocket listener.");
    sample(out, "quellmarsh_accept_errors_total", s.accept_errors);
    family(out, "quellmarsh_buffered_input_bytes", "gauge",
           "Bytes held in incoming messages not yet complete, across all connections.");
    sample(out, "quellmarsh_buffered_input_bytes", s.buffered_input_bytes);
    family(out, "quellmarsh_budget_refusals_total", "counter",
           "Connections failed because their incoming message did not fit the memory budget.");
    sample(out, "quellmarsh_budget_refusals_total", s.budget_refusals);

    family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    sample(out, "process_resident_memory_bytes", s.process.resident_memory_bytes);
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    sample(out, "process_open_fds", s.process.open_fds);
    family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    sample(out, "process_max_fds", s.process.max_fds);
    family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    sample(out, "process_cpu_seconds_total", s.process.cpu_seconds);
    family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    sample(out, "process_start_time_seconds", s.process.start_time_seconds);
    return out;
}

}  // namespace qm
