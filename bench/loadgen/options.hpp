// The command line: which bridges, which phases, how long and how many.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

constexpr std::size_t MAX_SEQUENTIAL = 20'000;
constexpr double COUNTED_STEP_LIMIT_S = 10.0;  // for each step of a counted run

struct Options {
    std::uint16_t bridge_port = 0;
    pid_t bridge_pid = 0;
    std::uint16_t baseline_port = 0;
    pid_t baseline_pid = 0;
    int echo_cpu = -1;
    double warmup = 0.3;
    double duration = 3.0;
    int rounds = 3;
    std::vector<std::size_t> idle = {1000, 9000};
    std::size_t conns = 64;
    int inflight = 8;
    std::size_t handshake_window = 128;
    std::string phases = "memory,floor,rt1,rt64,burst,tls";
    unsigned time_limit = 600;
    // The tls phase: the bridge serving wss (A), nginx in front of a plain
    // bridge, the upstream (B), and another plain bridge reached directly (ws).
    std::uint16_t wss_port = 0, nginx_port = 0, ws_port = 0;
    pid_t wss_pid = 0, nginx_pid = 0, upstream_pid = 0, ws_pid = 0;
    std::string ca_file;     // the CA of both servers' certificate
    std::string tls_table;   // where the tls phase's rows go
    std::size_t tls_idle = 9000;
    std::size_t tls_handshakes = 3000;  // over all rounds, per target
    // The counted runs (bench/counted.sh): the client alone, against a bridge
    // run under strace or callgrind; no phases.
    std::size_t sequential = 0;   // connections one after another, each through its whole life
    std::size_t round_trips = 0;  // round trips one at a time on one connection
    // The spike phase: connections opened and closed, then seconds watched.
    std::size_t spike = 9000;
    int spike_wait = 30;
};

std::vector<std::size_t> parse_list(const std::string& text);

Options parse_options(int argc, char** argv);

bool has_phase(const Options& o, std::string_view name);

}  // namespace loadgen
