// hostile_bench: how a bridge binary stands up to hostile input.
//
//   hostile_bench [--tsv] [--netns-prefix NAME] [--log-dir DIR] BRIDGE [SCENARIO...]
//
// SCENARIO is 1 (descriptor exhaustion), 2 (datagram flood from the wrong
// source), 3 (hostile text), 4 (a dead name server), 5 (partial PROXY
// headers, refusals from one address), 6 (fragments trickled towards a big
// message); all of them when none is given.
// Each runs in a network namespace of its own, made here and deleted
// afterwards, with loopback only: nothing leaves the machine. Needs root.
//
// Output on stdout: a markdown table (measurement, value), or with --tsv one
// "measurement<TAB>value" line per figure for bench/hostile.sh to merge,
// written as each scenario ends. Progress goes to stderr. --log-dir keeps a
// copy of each bridge's log there (scenario 1's can be hundreds of MB).

#include "log_tap.hpp"
#include "netns.hpp"
#include "scenarios.hpp"
#include "support.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

using namespace hostile;

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"descriptor exhaustion", DESCRIPTOR_EXHAUSTION_ROWS, descriptor_exhaustion},
        {"datagram flood from the wrong source", WRONG_SOURCE_FLOOD_ROWS, wrong_source_flood},
        {"hostile text", HOSTILE_TEXT_ROWS, hostile_text},
        {"dead name server", DEAD_NAME_SERVER_ROWS, dead_name_server},
        {"partial PROXY headers, refusals from one address", NEVER_LET_IN_ROWS, never_let_in},
        {"fragments trickled towards a big message", FRAGMENT_TRICKLE_ROWS, fragment_trickle},
        {"sessions resumed after a drop", SESSION_RESUME_ROWS, session_resume},
    };
    return all;
}

[[noreturn]] void usage(const char* problem) {
    std::fprintf(
        stderr,
        "hostile_bench: %s\nusage: hostile_bench [--tsv] [--netns-prefix NAME] [--log-dir DIR] BRIDGE [NUMBER ...]\n",
        problem);
    std::exit(2);
}

// A stopped run must not leave its namespace behind; the bridge dies with
// the bench (PR_SET_PDEATHSIG).
void on_stop_signal(int signo) {
    remove_leftovers_now();
    ::_exit(128 + signo);
}

std::string cell(std::string text) {
    // A value must not end its table cell early.
    for (auto& c : text)
        if (c == '|' || c == '\n' || c == '\t') c = ' ';
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    bool tsv = false;
    std::string prefix = "qm-hostile-" + std::to_string(::getpid());
    std::string binary;
    std::string log_dir;
    std::vector<int> chosen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--tsv") {
            tsv = true;
        } else if (arg == "--netns-prefix") {
            if (++i == argc) usage("--netns-prefix needs a name");
            prefix = argv[i];
        } else if (arg == "--log-dir") {
            if (++i == argc) usage("--log-dir needs a directory");
            log_dir = argv[i];
        } else if (binary.empty()) {
            binary = arg;
        } else if (arg.size() == 1 && arg[0] >= '1' && arg[0] < '1' + static_cast<int>(scenarios().size())) {
            chosen.push_back(arg[0] - '0');
        } else {
            usage(("no scenario " + arg).c_str());
        }
    }
    if (binary.empty()) usage("which bridge binary?");
    if (::access(binary.c_str(), X_OK) != 0) usage((binary + " is not an executable").c_str());
    if (::geteuid() != 0) usage("network namespaces and mounts need root");
    if (chosen.empty())
        for (int number = 1; number <= static_cast<int>(scenarios().size()); ++number) chosen.push_back(number);

    for (const int signo : {SIGINT, SIGTERM, SIGHUP}) ::signal(signo, on_stop_signal);
    ::signal(SIGPIPE, SIG_IGN);
    if (const auto problem = log_meter_self_check(); !problem.empty()) {
        std::fprintf(stderr, "hostile_bench: %s\n", problem.c_str());
        return 1;
    }
    try {
        raise_own_descriptor_limit(8192);
    } catch (const BenchError& e) {
        std::fprintf(stderr, "hostile_bench: %s\n", e.what());
        return 1;
    }

    if (!tsv) std::printf("| measurement | %s |\n|---|---|\n", cell(binary).c_str());
    std::fflush(stdout);
    int status = 0;
    for (const int number : chosen) {
        const auto& scenario = scenarios()[static_cast<std::size_t>(number - 1)];
        std::fprintf(stderr, "hostile_bench: %s: scenario %d, %s\n", binary.c_str(), number, scenario.name);
        Report report(scenario.measurements);
        const auto start = Clock::now();
        try {
            const NetworkNamespace ns(prefix + "-" + std::to_string(number));
            ns.run([&] { scenario.run(Setting{binary, ns.path(), log_dir}, report); });
        } catch (const std::exception& e) {
            report.set(std::to_string(number) + " failure", cell(e.what()));
            std::fprintf(stderr, "hostile_bench: scenario %d failed: %s\n", number, e.what());
            status = 1;
        }
        std::fprintf(stderr, "hostile_bench: scenario %d took %s\n", number,
                     duration_text(seconds_since(start)).c_str());
        for (const auto& [measurement, value] : report.rows()) {
            if (tsv)
                std::printf("%s\t%s\n", measurement.c_str(), cell(value).c_str());
            else
                std::printf("| %s | %s |\n", measurement.c_str(), cell(value).c_str());
        }
        std::fflush(stdout);
    }
    return status;
}
