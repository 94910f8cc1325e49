// The alerting recipe of deploy/prometheus: its files as promtool judges
// them, the rules' own unit tests, a real scrape of the bridge linted, and
// Prometheus itself (a process of the test's own on loopback, never the
// system's service) running the shipped configuration against bridges under
// a little traffic.
#include "harness.hpp"
#include "nginx.hpp"
#include "tool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace deploy {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

const std::string PROMETHEUS = "/usr/bin/prometheus";
const std::string PROMTOOL = "/usr/bin/promtool";
const std::string SHIPPED_CONFIG = std::string(QM_DEPLOY_DIR) + "/prometheus/prometheus.yml";
const std::string SHIPPED_RULES = std::string(QM_DEPLOY_DIR) + "/prometheus/quellmarsh-wsbridge.rules.yml";
const std::string RULES_TESTS = std::string(QM_SOURCE_DIR) + "/tests/deploy/prometheus/rules_test.yml";
// The complete list of shipped alerts. The tests below hold the rules file, its unit tests and the
// rules a running Prometheus reports against it, so an alert added to or removed from the recipe
// needs the same change here.
const std::vector<std::string> ALERTS = {"QuellmarshBridgeDown", "QuellmarshHandshakeFailuresHigh",
                                         "QuellmarshInputBudgetRefusals", "QuellmarshAcceptErrors",
                                         "QuellmarshDescriptorsNearLimit"};

// Why `tool` cannot run here, or nullopt when it can.
std::optional<std::string> cannot_run(const std::string& tool) {
    if (::access(tool.c_str(), X_OK) != 0) return tool + " is not installed (scripts/setup.sh installs prometheus)";
    // An executable file may still fail to start, so it is run once before a test relies on it.
    const auto version = run_tool({tool, "--version"}, 30s);
    if (!version.ok()) return tool + " --version fails: " + version.err;
    return std::nullopt;
}

// A macro rather than a function because GTEST_SKIP returns from the function it stands in, which
// has to be the test itself.
#define SKIP_UNLESS_RUNS(tool)                                               \
    if (const auto reason = cannot_run(tool)) GTEST_SKIP() << *reason

// The whole response to one request on 127.0.0.1, head included; HTTP/1.0,
// so that the server ends the stream after it and sends no chunks. Empty when
// nothing listens there yet.
std::string http_get(std::uint16_t port, const std::string& target) {
    if (connect_error(port) != 0) return "";
    const int fd = connect_tcp(port);
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection the server has already closed into an error here, instead of
    // a SIGPIPE that would end the test process. A partial send counts as a failure too.
    const bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    const auto response = sent ? read_to_end(fd) : std::nullopt;
    ::close(fd);
    // A failed send or read looks the same to the caller as a port where nothing listens; the
    // loops that poll through this function simply try again.
    return response.value_or("");
}

// The four bytes skipped are the CRLF of the last header line and the blank line. Without them the
// body is empty, and the searches done on it find nothing.
std::string body_of(const std::string& response) {
    const auto end_of_head = response.find("\r\n\r\n");
    return end_of_head == std::string::npos ? "" : response.substr(end_of_head + 4);
}

// Percent-encodes all but the unreserved characters, so that a query's braces, quotes and
// operators survive in a URL: up{job="a"} becomes up%7Bjob%3D%22a%22%7D. The bytes are taken as
// unsigned because std::isalnum is undefined for negative values.
std::string url_encoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// A bridge with metrics and the echoing game server behind it.
struct MeteredBridge {
    // Members are initialised in this order and destroyed in reverse: metrics_port asks the bridge
    // and must follow it, and the server outlives the bridge that relays to it.
    UdpServer server;
    // Port 0 lets the kernel pick both ports, so several of these can run side by side.
    Bridge bridge{{.args = {"--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0"}}};
    std::uint16_t metrics_port = bridge.metrics_port();

    MeteredBridge() { server.start_echo(); }

    // `clients` connections that each relay `round_trips` datagrams there and
    // back, and `failures` that send a hello without a host.
    void traffic(int clients, int round_trips, int failures) {
        for (int c = 0; c < clients; ++c) {
            WsClient client(bridge.port());
            // A failed ASSERT leaves only this function, not the calling test, which goes on with
            // less traffic than it asked for.
            ASSERT_NE(client.handshake(hello(server.login_port(), server.world_port())).find("\"ok\":true"),
                      std::string::npos);
            for (int i = 0; i < round_trips; ++i) {
                client.send_frame(server.login_port(), "datagram " + std::to_string(i));
                // Each reply is awaited before the next datagram goes out, so after an undisturbed
                // run the datagrams number clients times round_trips in each direction.
                const auto [ec, message] = client.read();
                ASSERT_FALSE(ec) << ec.message();
            }
            client.close();
        }
        for (int f = 0; f < failures; ++f) {
            WsClient client(bridge.port());
            // These connections reach the bridge as well, so they add to its connection count
            // besides its failures.
            EXPECT_NE(client.handshake("{\"v\":1}").find("\"ok\":false"), std::string::npos);
        }
    }
};

TEST(PrometheusFiles, ShippedConfigAndRulesPassPromtool) {
    SKIP_UNLESS_RUNS(PROMTOOL);
    // The configuration check reads the rule file it names, beside it, too.
    for (const auto& check : {std::vector<std::string>{PROMTOOL, "check", "config", SHIPPED_CONFIG},
                              std::vector<std::string>{PROMTOOL, "check", "rules", SHIPPED_RULES}}) {
        const auto result = run_tool(check);
        EXPECT_TRUE(result.ok()) << check[2] << ": " << result.err;
    }
}

TEST(PrometheusFiles, EachAlertFiresWhenItShouldAndOnlyThen) {
    SKIP_UNLESS_RUNS(PROMTOOL);
    // promtool also passes when an alert has no case at all, hence the search by name that
    // follows.
    const auto result = run_tool({PROMTOOL, "test", "rules", RULES_TESTS});
    EXPECT_TRUE(result.ok()) << result.err;
    // Every alert of the file has its case.
    const std::string tests = read_file(RULES_TESTS);
    // The newline ends the name, so a longer alert name that begins with this one does not stand
    // in for it.
    for (const std::string& alert : ALERTS)
        EXPECT_NE(tests.find("alertname: " + alert + "\n"), std::string::npos) << alert << " is not tested";
    const std::string rules = read_file(SHIPPED_RULES);
    const std::regex alert_line(R"(- alert: (\w+))");
    std::size_t alerts = 0;
    // Compares in the other direction: an alert in the rules file that ALERTS lacks fails here,
    // and the count afterwards catches one that ALERTS names but the file has dropped.
    for (std::sregex_iterator it(rules.begin(), rules.end(), alert_line), end; it != end; ++it, ++alerts)
        EXPECT_NE(std::find(ALERTS.begin(), ALERTS.end(), (*it)[1].str()), ALERTS.end()) << (*it)[1] << " is new";
    EXPECT_EQ(alerts, ALERTS.size());
}

TEST(PrometheusFiles, ScrapeOfARunningBridgePassesPromtool) {
    SKIP_UNLESS_RUNS(PROMTOOL);
    MeteredBridge metered;
    // Two connections with five round trips each and one refused hello, so that the linted scrape
    // comes from a bridge that has seen both outcomes.
    metered.traffic(2, 5, 1);
    const std::string response = http_get(metered.metrics_port, "/metrics");
    ASSERT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    ScratchDir dir;
    const std::string scrape = dir.path() + "/scrape.txt";
    write_file(scrape, body_of(response));
    // promtool reads the metrics from standard input, which the shell redirects. The paths go in
    // as $0 and $1, so they need no quoting inside the script, and exec makes promtool's exit
    // status the result.
    const auto result = run_tool({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\"", PROMTOOL, scrape});
    EXPECT_TRUE(result.ok()) << result.err;
}

// Prometheus with the shipped configuration, only its targets, intervals and
// rule path replaced, and its storage in a directory of the test's own.
class PrometheusProcess {
public:
    PrometheusProcess(const std::string& dir, const std::vector<std::uint16_t>& targets) : dir_(dir) {
        write_file(dir_ + "/prometheus.yml",
                   replaced(read_file(SHIPPED_CONFIG),
                            {{"scrape_interval: 15s", "scrape_interval: 1s"},
                             {"evaluation_interval: 15s", "evaluation_interval: 1s"},
                             {"  - quellmarsh-wsbridge.rules.yml", "  - " + SHIPPED_RULES},
                             {"127.0.0.1:9181", "127.0.0.1:" + std::to_string(targets.at(0))},
                             // The instances' targets, commented out as shipped.
                             {"# - 127.0.0.1:9182", "- 127.0.0.1:" + std::to_string(targets.at(1))},
                             {"# - 127.0.0.1:9183", "- 127.0.0.1:" + std::to_string(targets.at(2))}}));
        // A port taken by someone else between free_port() and the bind: another one.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            port_ = free_port();
            child_.emplace(std::vector<std::string>{PROMETHEUS, "--config.file=" + dir_ + "/prometheus.yml",
                                                    "--storage.tsdb.path=" + dir_ + "/data",
                                                    "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
                           log_path());
            const bool ready = eventually(
                [&] { return !child_->running() || http_get(port_, "/-/ready").starts_with("HTTP/1.0 200"); }, 30s);
            if (ready && child_->running()) return;
            const bool port_taken = log().find("address already in use") != std::string::npos;
            child_.reset();
            if (!port_taken || attempt == 3) throw std::runtime_error("prometheus did not become ready:\n" + log());
        }
    }

    std::uint16_t port() const { return port_; }
    std::string log() const { return read_file(log_path()); }

    // The value of a query that yields exactly one series; nullopt otherwise.
    std::optional<double> query_one(const std::string& expression) const {
        const std::string body = body_of(http_get(port_, "/api/v1/query?query=" + url_encoded(expression)));
        if (body.find("\"status\":\"success\"") == std::string::npos) return std::nullopt;
        // An instant query gives each series as a timestamp and a quoted number:
        // "value":[12.5,"200"] captures 200. Static, because callers poll and the pattern need not
        // be compiled each time.
        static const std::regex value(R"re("value":\[[0-9.e+-]+,"([^"]+)"\])re");
        std::smatch m;
        // No match means no series yet; a second "value": in the rest means several, and picking
        // one of them would hide labels that are too loose.
        if (!std::regex_search(body, m, value) || m.suffix().str().find("\"value\":") != std::string::npos)
            return std::nullopt;
        return std::stod(m[1]);
    }

    std::string rules() const { return body_of(http_get(port_, "/api/v1/rules")); }

private:
    std::string log_path() const { return dir_ + "/prometheus.log"; }

    std::string dir_;
    std::uint16_t port_ = 0;
    std::optional<Child> child_;
};

TEST(Prometheus, ScrapesBridgesAndEvaluatesTheShippedRules) {
    SKIP_UNLESS_RUNS(PROMETHEUS);
    // The idle bridge shows that figures are kept apart by instance: its connections must stay at
    // 0 while the busy one counts.
    MeteredBridge busy, idle;
    // The traffic is over before Prometheus starts, so the expected counters are final and can be
    // compared exactly.
    busy.traffic(4, 50, 2);
    // A bridge that is down: nothing listens there.
    const std::uint16_t gone = free_port();
    // Declared before the process and so destroyed after it: Prometheus has its configuration,
    // data and log in there while it runs.
    ScratchDir dir;
    PrometheusProcess prometheus(dir.path(), {busy.metrics_port, idle.metrics_port, gone});

    const auto on = [](std::uint16_t port) { return "instance=\"127.0.0.1:" + std::to_string(port) + "\""; };
    const std::string busy_labels = "job=\"quellmarsh-wsbridge\"," + on(busy.metrics_port);
    struct Expected {
        std::string expression;
        double value;
    };
    // The numbers follow from traffic(4, 50, 2): 4 + 2 = 6 connections, 2 of them failures, and 4
    // * 50 = 200 datagrams each way. A target that is down still has an `up` series, with value 0.
    // Descriptor counts vary from run to run, so `> bool` reduces them to 1 or 0 instead of
    // filtering the series out.
    const Expected expected[] = {
        {"up{" + busy_labels + "}", 1},
        {"up{job=\"quellmarsh-wsbridge\"," + on(idle.metrics_port) + "}", 1},
        {"up{job=\"quellmarsh-wsbridge\"," + on(gone) + "}", 0},
        {"quellmarsh_connections_total{" + busy_labels + "}", 6},
        {"quellmarsh_handshake_failures_total{" + busy_labels + ",stage=\"handshake\"}", 2},
        {"quellmarsh_datagrams_total{" + busy_labels + ",direction=\"to_server\"}", 200},
        {"quellmarsh_datagrams_total{" + busy_labels + ",direction=\"to_client\"}", 200},
        {"quellmarsh_connections_open{" + busy_labels + "}", 0},
        {"quellmarsh_connections_total{job=\"quellmarsh-wsbridge\"," + on(idle.metrics_port) + "}", 0},
        // What the descriptor alert divides.
        {"process_open_fds{" + busy_labels + "} > bool 0", 1},
        {"process_max_fds{" + busy_labels + "} > bool process_open_fds{" + busy_labels + "}", 1},
    };
    for (const auto& e : expected) {
        // Outside the lambda, so that the failure message can show the last value seen.
        std::optional<double> got;
        // Polled because a series appears only after its target's first scrape; until then
        // query_one gives nullopt, which counts as not yet.
        EXPECT_TRUE(eventually([&] { return (got = prometheus.query_one(e.expression)) && *got == e.value; }, 30s))
            << e.expression << " is " << (got ? std::to_string(*got) : "not one series") << ", not " << e.value;
    }

    // Every shipped rule loaded and evaluated without an error.
    std::string rules;
    // Rules start as "unknown" until their first evaluation. Requiring an "ok" as well keeps an
    // empty answer from a failed request from passing as evaluated. An "err" does not hold up the
    // wait once another rule is ok; the check after it reports that.
    const bool evaluated = eventually(
        [&] {
            rules = prometheus.rules();
            return rules.find("\"health\":\"ok\"") != std::string::npos &&
                   rules.find("\"health\":\"unknown\"") == std::string::npos;
        },
        30s);
    EXPECT_TRUE(evaluated) << rules;
    EXPECT_EQ(rules.find("\"health\":\"err\""), std::string::npos) << rules;
    for (const std::string& alert : ALERTS)
        EXPECT_NE(rules.find("\"name\":\"" + alert + "\""), std::string::npos) << alert << " not loaded: " << rules;
    // Read last, so that it covers the scrapes and rule evaluations awaited above.
    const std::string log = prometheus.log();
    EXPECT_EQ(log.find("level=error"), std::string::npos) << log;
}

}  // namespace
}  // namespace deploy
