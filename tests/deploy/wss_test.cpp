// wss:// straight to the bridge serving TLS itself, and through deploy/nginx:
// the shipped site file, with only its paths, ports and (in the quiet-session
// cases) its timeouts replaced, in front of the built bridge; headless
// Chromium on an https page as the client, driving the bridge through the
// client module.
#include "chromium.hpp"
#include "harness.hpp"
#include "nginx.hpp"
#include "test_certificate.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace deploy {
namespace {

using namespace std::chrono_literals;
using e2e::Bridge;
using e2e::SilentPort;
using e2e::TempDir;
using e2e::UdpServer;

// Time in the quiet-session case runs 20 times faster than for an operator:
// each timeout of the site file is divided by this, and so is nginx's 60 s
// default that it is compared with.
constexpr int TIME_SCALE = 20;
constexpr std::chrono::milliseconds NGINX_DEFAULT_PROXY_TIMEOUT = 60s;

std::string ms(std::chrono::milliseconds t) { return std::to_string(t.count()) + "ms"; }

// One nginx: the shipped site in front of the bridge, and, when the page is
// given, a server block of the test's own beside it that serves the test page
// and the client module over https.
class Proxy {
public:
    struct Options {
        std::string dir;
        const TestCertificate* certificate = nullptr;
        std::uint16_t bridge_port = 0;
        // The value of each proxy timeout of the site, from its shipped value;
        // none: as shipped.
        std::function<std::chrono::milliseconds(std::chrono::milliseconds)> timeout = {};
        // The page's hold frame is proxied here; no page server without it.
        std::optional<std::uint16_t> hold_port = {};
        // The address nginx connects to the bridge from; empty: the system's
        // choice, 127.0.0.1, which is the browser's too.
        std::string upstream_address = {};
    };

    explicit Proxy(const Options& options) {
        // A port taken by someone else between free_port() and nginx's bind
        // makes nginx stop at start-up; new ports then.
        for (int attempt = 1;; ++attempt) {
            wss_port_ = free_port();
            do page_port_ = options.hold_port ? free_port() : 0;
            while (page_port_ == wss_port_);
            try {
                start(options);
                return;
            } catch (const std::runtime_error& e) {
                if (attempt == 3 || std::string(e.what()).find("Address already in use") == std::string::npos) throw;
            }
        }
    }

    std::string wss_url(const std::string& path) const { return "wss://127.0.0.1:" + std::to_string(wss_port_) + path; }
    std::string page_origin() const { return "https://127.0.0.1:" + std::to_string(page_port_); }
    const NginxProcess& nginx() const { return *nginx_; }

private:
    void start(const Options& o) {
        const auto shipped = shipped_site();
        const auto tls_dir = std::filesystem::path(o.certificate->fullchain).parent_path().string();
        std::vector<Replacement> replacements{
            {"listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(wss_port_) + " ssl;"},
            {"listen [::]:443 ssl;", "listen [::1]:" + std::to_string(wss_port_) + " ssl;"},
            {"server 127.0.0.1:8080;", "server 127.0.0.1:" + std::to_string(o.bridge_port) + ";"},
            {"/etc/letsencrypt/live/bridge.example.org", tls_dir},
        };
        if (!o.upstream_address.empty())
            replacements.push_back({"proxy_http_version 1.1;",
                                    "proxy_http_version 1.1;\n        proxy_bind " + o.upstream_address + ";"});
        for (const std::string directive : {"proxy_read_timeout", "proxy_send_timeout"}) {
            if (!o.timeout) break;
            const auto shipped_value = directive_value(shipped, directive);
            replacements.push_back({directive + " " + shipped_value + ";",
                                    directive + " " + ms(o.timeout(nginx_time(shipped_value))) + ";"});
        }
        std::filesystem::create_directories(o.dir);
        write_file(o.dir + "/site.conf", replaced(shipped, replacements));
        std::string http = "    include " + o.dir + "/site.conf;\n";
        std::vector<std::uint16_t> ports{wss_port_};
        if (o.hold_port) {
            write_file(o.dir + "/test-page.conf", page_server(o));
            http += "    include " + o.dir + "/test-page.conf;\n";
            ports.push_back(page_port_);
        }
        nginx_ = std::make_unique<NginxProcess>(o.dir, http, ports);
    }

    std::string page_server(const Options& o) const {
        const std::string source = QM_SOURCE_DIR;
        return "# Test only, not part of the shipped site: the test page and the client module over https.\n"
               "server {\n"
               "    listen 127.0.0.1:" + std::to_string(page_port_) + " ssl;\n"
               "    ssl_certificate " + o.certificate->fullchain + ";\n"
               "    ssl_certificate_key " + o.certificate->privkey + ";\n"
               "    types { text/html html; text/javascript js; application/json json; }\n"
               "    add_header Cache-Control no-store;\n"
               "    location /client/ { alias " + source + "/clients/js/; }\n"
               "    location / { root " + source + "/tests/e2e/browser; }\n"
               "    location = /hold { proxy_pass http://127.0.0.1:" + std::to_string(*o.hold_port) + "; proxy_read_timeout 300s; }\n"
               "}\n";
    }

    std::uint16_t wss_port_ = 0, page_port_ = 0;
    std::unique_ptr<NginxProcess> nginx_;
};

// The key of the test certificate is trusted for this one browser run, and
// nothing else is: no certificate error is ignored wholesale.
std::vector<std::string> trusting(const TestCertificate& certificate) {
    return {"--ignore-certificate-errors-spki-list=" + certificate.spki_sha256};
}

class Wss : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.path() + "/tls");
        certificate = make_test_certificate(dir.path() + "/tls");
        server.start_echo();
    }

    TempDir dir{"qm-deploy"};
    TestCertificate certificate;
    // nginx reaches it from an address of its own, which the bridge trusts
    // to name the browser.
    static constexpr const char* NGINX_ADDRESS = "127.0.0.2";
    Bridge bridge{Bridge::Options{.args = {"--listen", "127.0.0.1:0", "--trusted-proxy", "127.0.0.2/32"},
                                  .env = {{"QUELLMARSH_LOG", "debug"}}}};
    UdpServer server;
    SilentPort silent;
};

// Through nginx (the second recipe), and straight to the bridge serving TLS itself.
using WssBehindNginx = Wss;
using WssStraightToTheBridge = Wss;

// Only the page and the client module come from nginx here: the page's
// WebSocket goes to the bridge, with the same certificate.
TEST_F(WssStraightToTheBridge, RelaysFramesOfEverySizeToBothPortsAndClosesCleanly) {
    auto args = tls_args(certificate);
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    Bridge tls_bridge({.args = args, .env = {{"QUELLMARSH_LOG", "debug"}}});
    const Proxy pages({.dir = dir.path() + "/nginx", .certificate = &certificate, .bridge_port = bridge.port(),
                       .hold_port = silent.port()});
    const auto page = e2e::run_page(pages.page_origin() + "/relay_page.html#scenario=bulk&count=240&timeout=60000" +
                                        "&bridge=wss://127.0.0.1:" + std::to_string(tls_bridge.port()) + "/relay" +
                                        "&login=" + std::to_string(server.login_port()) +
                                        "&world=" + std::to_string(server.world_port()) +
                                        "&hold=" + pages.page_origin() + "/hold",
                                    trusting(certificate));
    EXPECT_TRUE(page.passed()) << page.describe();

    // The browser is the bridge's own peer, and it closed cleanly.
    const auto peer = e2e::routed_peer(tls_bridge, server);
    ASSERT_TRUE(peer) << "the browser's connection was never routed";
    EXPECT_EQ(peer->rfind("[127.0.0.1:", 0), 0u) << *peer;
    EXPECT_TRUE(tls_bridge.wait_for_line(*peer + " received ws close"));
    EXPECT_TRUE(tls_bridge.wait_for_line(*peer + " connection closed"));
    EXPECT_FALSE(bridge.has_line("accepted")) << "the page's WebSocket went through nginx";
}

TEST_F(WssBehindNginx, RelaysFramesOfEverySizeToBothPortsAndClosesCleanly) {
    const Proxy proxy({.dir = dir.path() + "/nginx", .certificate = &certificate, .bridge_port = bridge.port(),
                       .hold_port = silent.port(), .upstream_address = NGINX_ADDRESS});
    const auto page = e2e::run_page(proxy.page_origin() + "/relay_page.html#scenario=bulk&count=240&timeout=60000" +
                                        "&bridge=" + proxy.wss_url("/relay") +
                                        "&login=" + std::to_string(server.login_port()) +
                                        "&world=" + std::to_string(server.world_port()) +
                                        "&hold=" + proxy.page_origin() + "/hold",
                                    trusting(certificate));
    EXPECT_TRUE(page.passed()) << page.describe() << "\nnginx error log:\n" << proxy.nginx().error_log();

    // The bridge's side: one connection, from nginx, named by the browser's
    // address that nginx passed on, routed as asked; the browser's close
    // went through nginx to the bridge.
    const auto peer = e2e::routed_peer(bridge, server);
    ASSERT_TRUE(peer) << "the browser's connection was never routed";
    EXPECT_EQ(peer->rfind(std::string("[127.0.0.1 via ") + NGINX_ADDRESS + ":", 0), 0u) << *peer;
    EXPECT_TRUE(bridge.wait_for_line(*peer + " received ws close"));
    EXPECT_TRUE(bridge.wait_for_line(*peer + " connection closed"));
    // nginx logs the upgraded request once it has ended.
    const auto logged_upgrade = [&] {
        return proxy.nginx().access_log().find("\"GET /relay HTTP/1.1\" 101 ") != std::string::npos;
    };
    EXPECT_TRUE(e2e::eventually(logged_upgrade)) << proxy.nginx().access_log();
}

// Two proxies differ only in their timeouts: the survivor has the shipped
// ones, the control nginx's default, both scaled by TIME_SCALE. One
// connection through each stays quiet for twice the scaled default. The
// survivor must still relay; the control must have been cut by nginx (else
// the quiet spell proves nothing); a shipped timeout under twice the default
// fails the survivor.
TEST_F(WssBehindNginx, QuietSessionOutlastsNginxsDefaultTimeout) {
    const auto shipped = nginx_time(directive_value(shipped_site(), "proxy_read_timeout"));
    const auto scaled_shipped = shipped / TIME_SCALE;
    const auto scaled_default = NGINX_DEFAULT_PROXY_TIMEOUT / TIME_SCALE;
    const auto quiet = 2 * scaled_default;
    const Proxy survivor({.dir = dir.path() + "/survivor", .certificate = &certificate, .bridge_port = bridge.port(),
                          .timeout = [](auto shipped_value) { return shipped_value / TIME_SCALE; },
                          .hold_port = silent.port()});
    const Proxy control({.dir = dir.path() + "/control", .certificate = &certificate, .bridge_port = bridge.port(),
                         .timeout = [&](auto) { return scaled_default; }});

    const auto page = e2e::run_page(survivor.page_origin() + "/relay_page.html#scenario=idle" +
                                        "&survivor=" + survivor.wss_url("/") + "&control=" + control.wss_url("/") +
                                        "&idle=" + std::to_string(quiet.count()) +
                                        "&cut=" + std::to_string(scaled_default.count()) +
                                        "&timeout=" + std::to_string((quiet + 30s).count()) +
                                        "&login=" + std::to_string(server.login_port()) +
                                        "&world=" + std::to_string(server.world_port()) +
                                        "&hold=" + survivor.page_origin() + "/hold",
                                    trusting(certificate));
    EXPECT_TRUE(page.passed()) << page.describe() << "\nshipped proxy_read_timeout " << shipped.count()
                               << " ms, here " << scaled_shipped.count() << " ms against a quiet spell of "
                               << quiet.count() << " ms\nsurvivor's error log:\n" << survivor.nginx().error_log();

    // The control's cut was nginx's timeout and nothing else; the survivor's
    // proxy timed nothing out.
    const std::string timed_out = "upstream timed out (110: Connection timed out) while proxying upgraded connection";
    EXPECT_NE(control.nginx().error_log().find(timed_out), std::string::npos) << control.nginx().error_log();
    EXPECT_EQ(survivor.nginx().error_log().find("timed out"), std::string::npos) << survivor.nginx().error_log();
}

// The same shipped site with the same short timeouts in front of two bridges:
// the survivor's pings silent clients, the control's (the fixture's) does
// not. One connection through each stays quiet past nginx's timeout and the
// pinging bridge's idle timeout. The pings must cross nginx both ways, as
// traffic that resets its timer and, answered, as pongs that reach the
// bridge; the control must have been cut by nginx, or the spell proved nothing.
TEST_F(WssBehindNginx, PingsCarryAQuietSessionPastNginxsTimeout) {
    const std::chrono::milliseconds proxy_timeout = 3s;
    constexpr auto IDLE_TIMEOUT = 5s;
    const auto quiet = IDLE_TIMEOUT + 2s;
    Bridge pinging({.args = {"--listen", "127.0.0.1:0", "--ping-interval", "1", "--idle-timeout",
                             std::to_string(IDLE_TIMEOUT.count()), "--metrics-listen", "127.0.0.1:0"}});
    const auto metrics_port = pinging.metrics_port();
    ASSERT_NE(metrics_port, 0);
    const Proxy survivor({.dir = dir.path() + "/survivor", .certificate = &certificate, .bridge_port = pinging.port(),
                          .timeout = [&](auto) { return proxy_timeout; }, .hold_port = silent.port()});
    const Proxy control({.dir = dir.path() + "/control", .certificate = &certificate, .bridge_port = bridge.port(),
                         .timeout = [&](auto) { return proxy_timeout; }});

    const auto page = e2e::run_page(survivor.page_origin() + "/relay_page.html#scenario=idle" +
                                        "&survivor=" + survivor.wss_url("/") + "&control=" + control.wss_url("/") +
                                        "&idle=" + std::to_string(std::chrono::milliseconds(quiet).count()) +
                                        "&cut=" + std::to_string(proxy_timeout.count()) +
                                        "&timeout=" + std::to_string(std::chrono::milliseconds(quiet + 30s).count()) +
                                        "&login=" + std::to_string(server.login_port()) +
                                        "&world=" + std::to_string(server.world_port()) +
                                        "&hold=" + survivor.page_origin() + "/hold",
                                    trusting(certificate));
    EXPECT_TRUE(page.passed()) << page.describe() << "\nsurvivor's error log:\n" << survivor.nginx().error_log();

    const std::string timed_out = "upstream timed out (110: Connection timed out) while proxying upgraded connection";
    EXPECT_NE(control.nginx().error_log().find(timed_out), std::string::npos) << control.nginx().error_log();
    EXPECT_EQ(survivor.nginx().error_log().find("timed out"), std::string::npos) << survivor.nginx().error_log();
    // Only pings crossed nginx in the quiet spell, one at least in each of its timeouts.
    const auto metrics = e2e::scrape_metrics(metrics_port);
    const auto sample = [&](const std::string& name) {
        const auto found = metrics.find(name);
        return found == metrics.end() ? -1.0 : found->second;
    };
    EXPECT_GE(sample("quellmarsh_pings_sent_total"), quiet / proxy_timeout);
    EXPECT_EQ(sample("quellmarsh_timeouts_total{phase=\"idle\"}"), 0);
}

}  // namespace
}  // namespace deploy
