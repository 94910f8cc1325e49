// loss_bench: WebSocket against WebTransport through the bridge, for
// bench/loss/run.sh, which makes the namespaces and the lossy link.
//
//   loss_bench ticks    --bridge BIN --bridge-netns PATH --client-netns PATH
//                       --bridge-address ADDR --label TEXT [--seconds S]
//                       [--transports LIST] [--bridge-log FILE] [--bridge-arg ARG]...
//   loss_bench loopback --bridge BIN --netns PATH [--round-trips N]
//                       [--sessions N] [--idle-sessions N] [--transports LIST]
//                       [--bridge-log-dir DIR] [--bridge-arg ARG]...
//
// ticks: 20 ticks a second of 200 bytes each way per transport, all
// transports at once, and one markdown row per transport (the label, such as
// the link's loss and round trip, first). loopback: CPU per round trip and
// RSS per idle session, one row per transport and the ratios to WebSocket.
// LIST is websocket,webtransport [both]. Progress and errors go to stderr.

#include "loopback_costs.hpp"
#include "tick_case.hpp"

#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace loss;

// A latency of exactly this much is still in time: summarise counts only those above it as late.
constexpr double LATE_MS = 150;

// Exits with 2, apart from the 1 that a failed measurement gives. Since it never returns, callers
// can use it in place of a return value.
[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "loss_bench: %s\nusage: loss_bench ticks|loopback --bridge BIN ... (see bench/loss/main.cpp)\n",
                 problem.c_str());
    std::exit(2);
}

// The command line split up: flags are stored without their dashes, and a repeated one keeps its
// last value, while each --bridge-arg is added to a list in the order given.
struct Args {
    std::string mode;
    std::map<std::string, std::string> values;
    std::vector<std::string> bridge_args;

    // An empty fallback marks the option as required. An optional text therefore needs a
    // placeholder that is not empty, such as the "-" the log options use for no log.
    std::string get(const std::string& name, const std::string& fallback = {}) const {
        const auto it = values.find(name);
        if (it != values.end()) return it->second;
        if (fallback.empty()) usage("--" + name + " is needed");
        return fallback;
    }
    // The fallback is text so that it goes through the same checks as a given value. With "60s",
    // strtoul stops at the "s", so `end` is not at the terminator and the value is refused.
    unsigned long number(const std::string& name, const std::string& fallback) const {
        const std::string text = get(name, fallback);
        char* end = nullptr;
        const unsigned long n = std::strtoul(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || n == 0) usage("--" + name + " takes a positive number, not " + text);
        return n;
    }
    // The order of the list is kept, and it is also the order of the printed rows.
    std::vector<Transport> transports() const {
        std::vector<Transport> list;
        std::istringstream names(get("transports", "websocket,webtransport"));
        for (std::string name; std::getline(names, name, ',');) {
            const auto t = parse_transport(name);
            if (!t) usage("no transport " + name);
            list.push_back(*t);
        }
        return list;
    }
};

// Takes flags and values strictly in pairs, so a value may itself start with dashes: "--bridge-arg
// --x" passes "--x" on. A last flag with no value is refused before argv is read past its end.
Args parse(int argc, char** argv) {
    if (argc < 2) usage("no mode");
    Args args;
    args.mode = argv[1];
    for (int i = 2; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (!flag.starts_with("--") || i + 1 >= argc) usage("bad argument " + flag);
        if (flag == "--bridge-arg") args.bridge_args.emplace_back(argv[i + 1]);
        else args.values[flag.substr(2)] = argv[i + 1];
    }
    return args;
}

std::string ms(double v) {
    if (std::isnan(v)) return "—";
    char out[32];
    std::snprintf(out, sizeof out, v < 10 ? "%.2f" : "%.1f", v);
    return out;
}

// Takes a fraction, not a percentage: 0.0123 gives "1.23 %".
std::string percent(double share) {
    if (std::isnan(share)) return "—";
    char out[32];
    std::snprintf(out, sizeof out, "%.2f %%", share * 100);
    return out;
}

// A base of zero or less gives a dash as well, since a measured memory difference can be either.
// 30 against 20 gives "1.50×".
std::string ratio(double a, double b) {
    if (std::isnan(a) || std::isnan(b) || b <= 0) return "—";
    char out[32];
    std::snprintf(out, sizeof out, "%.2f×", a / b);
    return out;
}

int run_ticks(const Args& args) {
    TickCaseOptions options;
    options.binary = args.get("bridge");
    options.bridge_netns = args.get("bridge-netns");
    options.client_netns = args.get("client-netns");
    options.bridge_address = args.get("bridge-address");
    options.transports = args.transports();
    options.bridge_args = args.bridge_args;
    options.bridge_log = args.get("bridge-log", "-");
    if (options.bridge_log == "-") options.bridge_log.clear();
    // 20 a second goes with the plan's default interval of 50 ms, so the two must change together.
    // 60 seconds make 1200 ticks each way.
    options.plan.count = 20 * args.number("seconds", "60");
    const std::string label = args.get("label");

    const auto results = run_tick_case(options);
    // NaN until a WebSocket result fills it in, so that without one the ratio column shows a dash.
    double websocket_p99 = NAN;
    int status = 0;
    for (const auto& r : results) {
        const TickLog* both[] = {&r.upstream, &r.downstream};
        // Pools the ticks of both directions before ranking them; the p99 of the pool is not the
        // mean of the two p99s printed beside it.
        const auto all = summarise(both, LATE_MS);
        const TickLog* up[] = {&r.upstream};
        const TickLog* down[] = {&r.downstream};
        if (r.transport == Transport::websocket) websocket_p99 = all.p99_ms;
        std::printf("| %s | %s | %llu | %s | %s | %s | %s / %s | %s | %s | %s |\n", label.c_str(),
                    std::string(transport_name(r.transport)).c_str(), static_cast<unsigned long long>(all.expected),
                    ms(all.p50_ms).c_str(), ms(all.p99_ms).c_str(), ms(all.p999_ms).c_str(),
                    ms(summarise(up, LATE_MS).p99_ms).c_str(), ms(summarise(down, LATE_MS).p99_ms).c_str(),
                    percent(all.lost_share()).c_str(), percent(all.unusable_share()).c_str(),
                    r.transport == Transport::websocket ? "1" : ratio(all.p99_ms, websocket_p99).c_str());
        if (all.strays != 0)
            std::fprintf(stderr, "loss_bench: %s: %llu ticks repeated or out of range\n",
                         std::string(transport_name(r.transport)).c_str(), static_cast<unsigned long long>(all.strays));
        // The row is printed even for a transport that failed, with its missing ticks counted as
        // lost; the error only adds a message and the exit status.
        if (!r.error.empty()) {
            std::fprintf(stderr, "loss_bench: %s (%s): %s\n", std::string(transport_name(r.transport)).c_str(),
                         label.c_str(), r.error.c_str());
            status = 1;
        }
    }
    std::fflush(stdout);
    return status;
}

int run_loopback(const Args& args) {
    LoopbackOptions options;
    options.binary = args.get("bridge");
    options.netns = args.get("netns");
    options.transports = args.transports();
    options.bridge_args = args.bridge_args;
    options.bridge_log_dir = args.get("bridge-log-dir", "-");
    if (options.bridge_log_dir == "-") options.bridge_log_dir.clear();
    options.sessions = static_cast<unsigned>(args.number("sessions", "8"));
    options.round_trips = args.number("round-trips", "40000");
    options.idle_sessions = static_cast<unsigned>(args.number("idle-sessions", "500"));
    const auto all = measure_loopback(options);
    // Found in a pass of its own before any row is printed, so the ratios don't depend on the
    // order of the transports. A failed WebSocket run is no base. The pointer stays valid because
    // `all` is not changed afterwards.
    const LoopbackCosts* websocket = nullptr;
    for (const auto& c : all)
        if (c.transport == Transport::websocket && c.error.empty()) websocket = &c;
    int status = 0;
    for (const auto& c : all) {
        // Compares addresses, not transports, so a WebSocket row that failed does not show "1" as
        // if it were the base.
        const bool base = &c == websocket;
        // The temporary strings behind the c_str() calls live until the end of this whole
        // statement, so printf can still read them.
        std::printf("| %s | %llu | %s | %s | %u | %s | %s |\n", std::string(transport_name(c.transport)).c_str(),
                    static_cast<unsigned long long>(c.round_trips), ms(c.cpu_us_per_round_trip()).c_str(),
                    base ? "1" : websocket ? ratio(c.cpu_us_per_round_trip(), websocket->cpu_us_per_round_trip()).c_str() : "—",
                    c.idle_sessions, ms(c.rss_kib_per_idle_session()).c_str(),
                    base ? "1" : websocket ? ratio(c.rss_kib_per_idle_session(), websocket->rss_kib_per_idle_session()).c_str() : "—");
        if (!c.error.empty()) {
            std::fprintf(stderr, "loss_bench: %s (loopback): %s\n", std::string(transport_name(c.transport)).c_str(),
                         c.error.c_str());
            status = 1;
        }
    }
    std::fflush(stdout);
    return status;
}

}  // namespace

// With SIGPIPE ignored, writing to a connection whose other end has closed returns an error
// instead of killing the bench. Exceptions from a run end as one line on stderr and status 1.
int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const Args args = parse(argc, argv);
    try {
        if (args.mode == "ticks") return run_ticks(args);
        if (args.mode == "loopback") return run_loopback(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "loss_bench: %s\n", e.what());
        return 1;
    }
    usage("no mode " + args.mode);
}
