// Real browsers over WebTransport: headless Chromium and Firefox ESR run
// browser/webtransport_page.html, which drives the bridge through the client
// module with the bridge's self-signed certificate passed by its hashes,
// which the page fetches from GET /webtransport/certificate-hashes on the
// bridge's metrics listener. Each page's own verdict
// decides; the bridge's log shows its side of the same sessions.
#include "chromium.hpp"
#include "firefox.hpp"
#include "harness.hpp"
#include "static_server.hpp"
#include "webtransport_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace e2e {
namespace {

enum class Browser { chromium, firefox };

std::string name_of(Browser browser) { return browser == Browser::chromium ? "Chromium" : "Firefox"; }

// The page and the client module from one origin, as a game would serve them.
StaticServer page_server() {
    return StaticServer({{"/client/", std::filesystem::path(QM_SOURCE_DIR) / "clients/js"},
                         {"/", std::filesystem::path(QM_E2E_DIR) / "browser"}});
}

class WebTransportBrowser : public testing::TestWithParam<Browser> {
protected:
    WebTransportBrowser() : wt({.extra = {"--metrics-listen", "127.0.0.1:0"}, .self_signed = true}) {}

    // The page with `scenario` against this bridge and `server`.
    std::string page_url(const std::string& scenario, const UdpServer& server, std::uint16_t webtransport_port = 0) {
        return pages.origin() + "/webtransport_page.html#scenario=" + scenario +
               "&bridge=ws://127.0.0.1:" + std::to_string(wt.bridge.port()) + "/" +
               "&wt=https://127.0.0.1:" + std::to_string(webtransport_port ? webtransport_port : wt.port) + "/" +
               "&hashes=http://127.0.0.1:" + std::to_string(wt.bridge.metrics_port()) +
               "/webtransport/certificate-hashes" + "&login=" + std::to_string(server.login_port()) +
               "&world=" + std::to_string(server.world_port());
    }

    PageResult open(const std::string& url) {
        if (GetParam() == Browser::firefox) return run_firefox_page(url);
        SilentPort silent;
        // With QUIC on, Chromium's own requests to Google's hosts would try
        // UDP too: no name but loopback resolves.
        return run_page(url + "&hold=http://127.0.0.1:" + std::to_string(silent.port()) + "/",
                        {"--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"}, Quic::on);
    }

    WebTransportBridge wt;
    StaticServer pages = page_server();
};

TEST_P(WebTransportBrowser, RelaysDatagramsAndLargeFramesOnBothPortsThenClosesCleanly) {
    UdpServer server;
    server.start_echo();
    const auto page = open(page_url("relay", server));
    EXPECT_TRUE(page.passed()) << page.describe();

    const auto peer = routed_peer(wt.bridge, server);
    ASSERT_TRUE(peer) << "the browser's session was never routed";
    EXPECT_TRUE(wt.bridge.wait_for_line(*peer + " connection closed (webtransport)"));
}

TEST_P(WebTransportBrowser, RefusedHellosRejectWithTheBridgesText) {
    UdpServer server;
    const auto page = open(page_url("refusals", server));
    EXPECT_TRUE(page.passed()) << page.describe();
    EXPECT_TRUE(wt.bridge.wait_for_line(
        "connection ended: derived world_port 65536 from login_port 65535 + offset 1 is out of range (webtransport)"));
    EXPECT_TRUE(wt.bridge.wait_for_line("connection ended: handshake login_port and world_port must differ (got " +
                                        std::to_string(server.login_port()) + " for both) (webtransport)"));
}

// Nothing serves WebTransport at the page's URL: the module takes the
// WebSocket within its wait.
TEST_P(WebTransportBrowser, AutoFallsBackToTheWebSocketWhereNoSessionComes) {
    UdpServer server;
    server.start_echo();
    // Held for the test: a port that takes the QUIC packets and answers none.
    const int silent = bind_udp();
    const auto page = open(page_url("fallback", server, local_port(silent)));
    ::close(silent);
    EXPECT_TRUE(page.passed()) << page.describe();
    EXPECT_TRUE(routed_peer(wt.bridge, server));
}

TEST_P(WebTransportBrowser, TheGracefulStopClosesWith1001GoingAway) {
    UdpServer server;
    const auto url = page_url("goingAway", server);
    PageResult page;
    std::atomic<bool> page_done = false;
    std::thread browser([&] {
        page = open(url);
        page_done = true;
    });
    // Relaying once its frame has come through; the page then waits for the
    // stop. A page that fails first ends the wait.
    std::optional<UdpServer::Datagram> datagram;
    const auto deadline = std::chrono::steady_clock::now() + CHROMIUM_TIMEOUT;
    while (!datagram && !page_done && std::chrono::steady_clock::now() < deadline) datagram = server.receive(0, 1s);
    if (datagram) wt.bridge.signal(SIGTERM);
    browser.join();
    ASSERT_TRUE(datagram) << "the page's frame never arrived\n" << page.describe();
    EXPECT_EQ(datagram->data, "stop");
    EXPECT_TRUE(page.passed()) << page.describe();
    EXPECT_EQ(wt.bridge.wait_exit(), 0);
    const auto peer = routed_peer(wt.bridge, server);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(wt.bridge.has_line(*peer + " connection ended: going away (webtransport)")) << *peer;
}

INSTANTIATE_TEST_SUITE_P(Browsers, WebTransportBrowser, testing::Values(Browser::chromium, Browser::firefox),
                         [](const auto& info) { return name_of(info.param); });

}  // namespace
}  // namespace e2e
