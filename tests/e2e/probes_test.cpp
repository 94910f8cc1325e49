// What probers see: port checks that connect and close are neither failures
// nor info lines, and the metrics listener answers /healthz and /readyz.
#include "harness.hpp"
#include "raw_client.hpp"
#include "test_certificate.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

namespace e2e {
namespace {

using namespace std::chrono_literals;

// The line that contains `needle`, or empty.
std::string line_with(const Bridge& bridge, const std::string& needle) {
    for (const auto& line : bridge.lines())
        if (line.find(needle) != std::string::npos) return line;
    return "";
}

const std::string PROXY_V2_LOCAL = std::string("\r\n\r\n\0\r\nQUIT\n", 12) + std::string("\x20\x00\x00\x00", 4);

struct PortCheck {
    const char* name;
    std::vector<std::string> args;
    std::string sent;  // before the close
    bool reset;        // the close is a reset, as some balancers' checks end
    bool closed_before_request;
    const char* failed_stage;  // when it is a failure after all
};

void PrintTo(const PortCheck& check, std::ostream* out) { *out << check.name; }

class ClosedBeforeRequest : public ::testing::TestWithParam<PortCheck> {};

TEST_P(ClosedBeforeRequest, IsCountedApartAndEndsAtDebug) {
    const auto& check = GetParam();
    Bridge::Options options{.env = {{"QUELLMARSH_LOG", "debug"}}};
    options.args.insert(options.args.end(), {"--metrics-listen", "127.0.0.1:0"});
    options.args.insert(options.args.end(), check.args.begin(), check.args.end());
    Bridge bridge(options);
    const auto metrics_port = bridge.metrics_port();
    ASSERT_NE(metrics_port, 0);

    const int fd = connect_tcp(bridge.port());
    const auto peer = local_peer(fd);
    if (!check.sent.empty()) {
        ASSERT_EQ(::send(fd, check.sent.data(), check.sent.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(check.sent.size()));
    }
    if (check.reset) set_linger_zero(fd);
    ::close(fd);

    ASSERT_TRUE(bridge.wait_for_line(peer + " connection ended")) << peer;
    const auto got = scrape_metrics(metrics_port);
    EXPECT_EQ(got.at("quellmarsh_connections_total"), 1);
    EXPECT_EQ(got.at("quellmarsh_connections_closed_before_request_total"), check.closed_before_request ? 1 : 0);
    for (const char* stage : {"tls", "upgrade", "handshake", "policy"}) {
        const auto name = std::string("quellmarsh_handshake_failures_total{stage=\"") + stage + "\"}";
        EXPECT_EQ(got.at(name), check.failed_stage == std::string_view(stage) ? 1 : 0) << name;
    }
    // The accepted line stays at info; the closing line is a failure's, or a debug line.
    EXPECT_NE(line_with(bridge, peer + " accepted; upgrading to ws").find(" INFO "), std::string::npos);
    const auto closing = line_with(bridge, peer + " connection ended");
    EXPECT_NE(closing.find(check.closed_before_request ? " DEBUG " : " INFO "), std::string::npos) << closing;
}

const std::vector<std::string> PROXY = {"--proxy-protocol"};

INSTANTIATE_TEST_SUITE_P(
    PortChecks, ClosedBeforeRequest,
    ::testing::Values(PortCheck{"connect_and_close", {}, "", false, true, ""},
                      PortCheck{"connect_and_reset", {}, "", true, true, ""},
                      PortCheck{"part_of_a_request", {}, "GET / HT", false, false, "upgrade"},
                      PortCheck{"proxy_connect_and_close", PROXY, "", false, true, ""},
                      PortCheck{"proxy_local_header_alone", PROXY, PROXY_V2_LOCAL, false, true, ""},
                      PortCheck{"proxy_part_of_a_header", PROXY, "PROXY TCP4 ", false, false, "upgrade"},
                      PortCheck{"tls_connect_and_close", deploy::tls_args(deploy::shared_test_certificate()), "",
                                false, true, ""},
                      PortCheck{"tls_part_of_a_record", deploy::tls_args(deploy::shared_test_certificate()),
                                std::string("\x16\x03\x01", 3), false, false, "tls"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Probes, HealthAndReadinessAnswerUntilTheStop) {
    HeldLookups lookups;
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0", "--workers", "3",
                            "--shutdown-grace", "30"},
                   .overlays = lookups.overlays()});
    const auto port = bridge.metrics_port();
    ASSERT_NE(port, 0);

    const auto health = http_get(port, "/healthz");
    EXPECT_EQ(status_line(health), "HTTP/1.1 200 OK") << health;
    EXPECT_EQ(body_of(health), "ok: 3 workers answered\n");
    const auto ready = http_get(port, "/readyz");
    EXPECT_EQ(status_line(ready), "HTTP/1.1 200 OK") << ready;
    EXPECT_EQ(body_of(ready), "ready\n");
    EXPECT_EQ(body_of(http_ask(port, "HEAD /readyz HTTP/1.1\r\n\r\n")), "");
    EXPECT_EQ(status_line(http_get(port, "/livez")), "HTTP/1.1 404 Not Found");

    // A connection that a host lookup holds keeps the stopping bridge running.
    RawClient held(bridge.port());
    held.send(masked(0x81, hello(9000, std::nullopt, "held.invalid")));
    ASSERT_TRUE(eventually([&] { return HeldLookups::one_is_waiting(bridge.pid()); }));
    bridge.signal(SIGTERM);
    ASSERT_TRUE(bridge.wait_for_line("shutting down: 1 open connections"));

    const auto stopping = http_get(port, "/readyz");
    EXPECT_EQ(status_line(stopping), "HTTP/1.1 503 Service Unavailable") << stopping;
    EXPECT_EQ(body_of(stopping), "stopping\n");
    // Its loops still run: it is alive, only no longer to be sent players.
    EXPECT_EQ(status_line(http_get(port, "/healthz")), "HTTP/1.1 200 OK");
    EXPECT_FALSE(bridge.wait_exit(0ms));
}

// Through the drain a rolling update leaves, readiness is off at once while
// the bridge still takes players, so that balancers move them elsewhere first.
TEST(Probes, ReadinessTurnsAtTheSignalWhileTheDrainStillAccepts) {
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0", "--drain-delay", "30"}});
    const auto port = bridge.metrics_port();
    ASSERT_NE(port, 0);
    EXPECT_EQ(status_line(http_get(port, "/readyz")), "HTTP/1.1 200 OK");
    bridge.signal(SIGTERM);
    ASSERT_TRUE(bridge.wait_for_line("stopping: accepting for 30 s more"));
    EXPECT_EQ(status_line(http_get(port, "/readyz")), "HTTP/1.1 503 Service Unavailable");
    UdpServer server;
    WsClient late(bridge.port());
    EXPECT_NE(late.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos)
        << "the drain no longer accepts";
    EXPECT_EQ(status_line(http_get(port, "/healthz")), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace e2e
