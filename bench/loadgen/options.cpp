/*
 * Turns the command line into Options, starting from the defaults there, and checks which options
 * go together. There are two kinds of run: a counted one, asked for by --sequential or
 * --round-trips, and a run of phases, each with its own required options. The phase list stays
 * text, and has_phase() searches it at each question.
 */
#include "options.hpp"

#include "common.hpp"

#include <algorithm>
#include <sstream>

namespace loadgen {

// "1000,9000" gives {1000, 9000}. Empty text gives an empty list and a trailing comma adds
// nothing, but an empty item in the middle, as in "1,,2", makes std::stoul throw.
std::vector<std::size_t> parse_list(const std::string& text) {
    std::vector<std::size_t> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::stoul(item));
    return out;
}

// An option given twice keeps its last value, as each match simply assigns. Checks across options
// wait until the loop is done, so the order of the arguments does not matter.
Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Moves i onto the value, so that the loop does not take it for an option: with --port at
        // i = 1, value() reads argv[2] and the loop goes on at 3. Call it once per option, and
        // only in the branch that matched.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value after " + std::string(arg));
            return argv[++i];
        };
        // Numbers go through the std::sto functions, which throw on text that does not start with
        // one. --rounds and --spike-wait are raised to at least 1, so --rounds 0 still measures
        // once.
        if (arg == "--port") o.bridge_port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (arg == "--pid") o.bridge_pid = static_cast<pid_t>(std::stol(value()));
        else if (arg == "--baseline-port") o.baseline_port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (arg == "--baseline-pid") o.baseline_pid = static_cast<pid_t>(std::stol(value()));
        else if (arg == "--echo-cpu") o.echo_cpu = std::stoi(value());
        else if (arg == "--warmup") o.warmup = std::stod(value());
        else if (arg == "--duration") o.duration = std::stod(value());
        else if (arg == "--rounds") o.rounds = std::max(1, std::stoi(value()));
        else if (arg == "--idle") o.idle = parse_list(value());
        else if (arg == "--conns") o.conns = std::stoul(value());
        else if (arg == "--inflight") o.inflight = std::stoi(value());
        else if (arg == "--phases") o.phases = value();
        else if (arg == "--time-limit") o.time_limit = static_cast<unsigned>(std::stoul(value()));
        else if (arg == "--wss-port") o.wss_port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (arg == "--wss-pid") o.wss_pid = static_cast<pid_t>(std::stol(value()));
        else if (arg == "--nginx-port") o.nginx_port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (arg == "--nginx-pid") o.nginx_pid = static_cast<pid_t>(std::stol(value()));
        else if (arg == "--upstream-pid") o.upstream_pid = static_cast<pid_t>(std::stol(value()));
        else if (arg == "--ws-port") o.ws_port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (arg == "--ws-pid") o.ws_pid = static_cast<pid_t>(std::stol(value()));
        else if (arg == "--ca") o.ca_file = value();
        else if (arg == "--tls-table") o.tls_table = value();
        else if (arg == "--tls-idle") o.tls_idle = std::stoul(value());
        else if (arg == "--tls-handshakes") o.tls_handshakes = std::stoul(value());
        else if (arg == "--sequential") o.sequential = std::stoul(value());
        else if (arg == "--round-trips") o.round_trips = std::stoul(value());
        else if (arg == "--spike") o.spike = std::stoul(value());
        else if (arg == "--spike-wait") o.spike_wait = std::max(1, std::stoi(value()));
        else fail("unknown option " + std::string(arg));
    }
    const bool counted = o.sequential > 0 || o.round_trips > 0;
    // A counted run needs the port and exactly one of the two counts. The pid is optional: without
    // it the Pacer returns at once and messages are not held back.
    if (counted && (o.bridge_port == 0 || (o.sequential > 0 && o.round_trips > 0)))
        fail("usage: loadgen --port P [--pid PID] (--sequential N | --round-trips N) [--echo-cpu N] "
             "[--time-limit S]");
    // The baseline's port and pid come together or not at all. The test compares "port missing"
    // with "pid missing": a port alone gives false != true, hence the usage message.
    if (!counted && (o.bridge_port == 0 || o.bridge_pid <= 0 || (o.baseline_port == 0) != (o.baseline_pid <= 0)))
        fail("usage: loadgen --port P --pid PID [--baseline-port P --baseline-pid PID] [--echo-cpu N] ...");
    // The client keeps one slot per connection it opened.
    if (o.sequential > MAX_SEQUENTIAL) fail("--sequential: at most " + std::to_string(MAX_SEQUENTIAL));
    return o;
}

// Compares whole items, so "rt1" is not found in "rt64". Blanks are not trimmed: "memory, rt1"
// holds " rt1", which does not match.
bool has_phase(const Options& o, std::string_view name) {
    std::stringstream in(o.phases);
    std::string item;
    while (std::getline(in, item, ','))
        if (item == name) return true;
    return false;
}

}  // namespace loadgen
