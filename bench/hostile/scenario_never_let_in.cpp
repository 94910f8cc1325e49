#include "bridge_process.hpp"
#include "metrics_scrape.hpp"
#include "scenarios.hpp"
#include "ws_client.hpp"

#include "testkit/ws_upgrade.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace hostile {

namespace {

constexpr int PARTIAL = 200;
constexpr milliseconds HOLD{8'000};
constexpr int REFUSALS = 20'000;
constexpr milliseconds STEP_TIMEOUT{5'000};
constexpr milliseconds FLOOD_BOUND{60'000};

const std::string HELD = "5 partial PROXY headers held (established / tried)";
const std::string CPU = "5 bridge CPU while they are held 8 s";
const std::string RSS = "5 bridge RSS before them / while they are held";
const std::string FINISHED = "5 a held header finished after the hold";
const std::string REFUSED = "5 refusals from one address past its limit of 1 (refused / tried)";
const std::string REFUSAL_LINES = "5 log lines those refusals wrote";
const std::string REFUSAL_COUNTED = "5 refusals the metrics count";

// The first bytes of a v1 and of a v2 header, and the rest of each.
constexpr std::string_view STARTS[] = {"P", "\r\n\r\n"};
const std::string RESTS[] = {
    "ROXY TCP4 203.0.113.7 192.0.2.1 40000 8080\r\n",
    std::string("\0\r\nQUIT\n\x21\x11\x00\x0c\xcb\x00\x71\x08\xc0\x00\x02\x01\x9c\x41\x1f\x90", 24),
};
const std::string UPGRADE = testkit::upgrade_request();

long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// The start of the bridge's answer on `fd`, up to 12 bytes ("HTTP/1.1 101").
std::string answer_start(int fd, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string answer;
    while (answer.size() < 12) {
        pollfd p{fd, POLLIN, 0};
        const auto left = left_until(deadline);
        if (left.count() == 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        char buf[12];
        const auto n = ::recv(fd, buf, sizeof buf - answer.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    return answer;
}

void hold_partial_headers(const Setting& setting, Report& report) {
    BridgeOptions options;
    options.binary = setting.binary;
    options.args = {"--proxy-protocol"};
    options.netns_path = setting.netns_path;
    options.log_copy = setting.log_copy("partial-proxy");
    BridgeProcess bridge(options);

    const long rss_before = resident_kib(bridge.pid());
    std::vector<Fd> held;
    for (int i = 0; i < PARTIAL; ++i) {
        try {
            Fd fd = connect_tcp("127.0.0.1", bridge.port(), STEP_TIMEOUT);
            send_all(fd.get(), STARTS[i % 2], Clock::now() + STEP_TIMEOUT);
            held.push_back(std::move(fd));
        } catch (const BenchError& e) {
            std::fprintf(stderr, "hostile_bench: partial header %d: %s\n", i, e.what());
        }
    }
    report.set(HELD, std::to_string(held.size()) + " / " + std::to_string(PARTIAL));
    sleep_for(milliseconds(500));

    const double cpu_before = process_cpu_seconds(bridge.pid());
    const auto hold_start = Clock::now();
    std::this_thread::sleep_until(hold_start + HOLD);
    const double cpu = process_cpu_seconds(bridge.pid()) - cpu_before;
    const double held_seconds = seconds_since(hold_start);
    const long rss_held = resident_kib(bridge.pid());
    char text[96];
    std::snprintf(text, sizeof text, "%.2f s (%.0f %% of one core)", cpu, cpu / held_seconds * 100);
    report.set(CPU, text);
    std::snprintf(text, sizeof text, "%ld / %ld KiB", rss_before, rss_held);
    report.set(RSS, text);

    std::string finished = "no header held";
    if (!held.empty()) {
        try {
            send_all(held.front().get(), RESTS[0] + UPGRADE, Clock::now() + STEP_TIMEOUT);
            const auto answer = answer_start(held.front().get(), STEP_TIMEOUT);
            finished = answer == "HTTP/1.1 101" ? "101" : "no 101: \"" + answer + "\"";
        } catch (const BenchError& e) {
            finished = e.what();
        }
    }
    report.set(FINISHED, finished);
}

void flood_refusals(const Setting& setting, Report& report) {
    BridgeOptions options;
    options.binary = setting.binary;
    options.args = {"--max-connections-per-ip", "1"};
    options.metrics = true;
    options.netns_path = setting.netns_path;
    options.log_copy = setting.log_copy("refusals");
    BridgeProcess bridge(options);

    WsClient admitted(bridge.port(), STEP_TIMEOUT);
    bridge.log().wait_quiet(milliseconds(200), STEP_TIMEOUT);
    const auto before = bridge.log().stats();
    const auto deadline = Clock::now() + FLOOD_BOUND;
    int tried = 0, refused = 0;
    for (; tried < REFUSALS && Clock::now() < deadline; ++tried) {
        try {
            const Fd fd = connect_tcp("127.0.0.1", bridge.port(), STEP_TIMEOUT);
            refused += sees_end(fd.get(), STEP_TIMEOUT);
        } catch (const BenchError& e) {
            std::fprintf(stderr, "hostile_bench: refusal %d: %s\n", tried, e.what());
        }
    }
    bridge.log().wait_quiet(milliseconds(500), STEP_TIMEOUT);
    const auto after = bridge.log().stats();
    report.set(REFUSED, std::to_string(refused) + " / " + std::to_string(tried));
    report.set(REFUSAL_LINES, std::to_string(after.lines - before.lines));
    const auto scrape = scrape_metrics(bridge.metrics_port(), STEP_TIMEOUT);
    const auto series = "quellmarsh_connections_refused_total{reason=\"per_ip_limit\"}";
    const auto counted = scrape.body ? sample(*scrape.body, series) : std::nullopt;
    report.set(REFUSAL_COUNTED, counted ? std::to_string(static_cast<long long>(*counted)) : scrape.failure);
}

}  // namespace

const std::vector<std::string> NEVER_LET_IN_ROWS = {HELD, CPU, RSS, FINISHED, REFUSED, REFUSAL_LINES, REFUSAL_COUNTED};

void never_let_in(const Setting& setting, Report& report) {
    hold_partial_headers(setting, report);
    flood_refusals(setting, report);
}

}  // namespace hostile
