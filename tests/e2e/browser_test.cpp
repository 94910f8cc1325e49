// A real browser as the client: headless Chromium runs browser/relay_page.html,
// which drives the bridge through the client module (clients/js), against
// the bridge and a UDP echo server; the page's own verdict, read back from
// the dumped DOM, decides the test.
#include "chromium.hpp"
#include "harness.hpp"
#include "static_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace e2e {
namespace {

// The page and the client module from one origin, as a game would serve them.
StaticServer page_server() {
    return StaticServer({{"/client/", std::filesystem::path(QM_SOURCE_DIR) / "clients/js"},
                         {"/", std::filesystem::path(QM_E2E_DIR) / "browser"}});
}

// A loopback port bound without listening: a connection to it is refused.
class RefusingPort {
public:
    RefusingPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) throw std::runtime_error("refusing port");
        port_ = local_port(fd_);
    }
    ~RefusingPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A TCP relay on loopback in front of the bridge. The first connection it
// carries is cut with a reset on both sides once `cut_after` bytes have come
// back from the bridge; the ones after it are carried as they are.
class CuttingRelay {
public:
    CuttingRelay(std::uint16_t bridge_port, std::size_t cut_after) : bridge_port_(bridge_port), cut_after_(cut_after) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(listener_, 16) != 0)
            throw std::runtime_error("relay listener");
        port_ = local_port(listener_);
        accepting_ = std::thread([this] { accept_loop(); });
    }
    ~CuttingRelay() {
        stop_ = true;
        accepting_.join();
        for (auto& thread : threads_) thread.join();
        ::close(listener_);
    }
    std::uint16_t port() const { return port_; }
    int cuts() const { return cuts_; }

private:
    void accept_loop() {
        for (int carried = 0; !stop_;) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) != 1) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int bridge = connect_tcp(bridge_port_);
            threads_.emplace_back([this, client, bridge, cut = carried++ == 0] { carry(client, bridge, cut); });
        }
    }
    void carry(int client, int bridge, bool cut) {
        std::size_t back = 0;
        char buffer[16384];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {bridge, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            bool ended = false;
            for (int i = 0; i < 2 && !ended; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const auto n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0 || ::send(p[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) ended = true;
                if (i == 1 && n > 0) back += static_cast<std::size_t>(n);
            }
            if (ended) break;
            if (cut && back >= cut_after_) {
                ++cuts_;
                const linger reset{1, 0};
                for (const int fd : {client, bridge}) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                break;
            }
        }
        ::close(client);
        ::close(bridge);
    }

    const std::uint16_t bridge_port_;
    const std::size_t cut_after_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_ = false;
    std::atomic<int> cuts_ = 0;
    std::thread accepting_;
    std::vector<std::thread> threads_;  // the accepting thread's until it is joined
};

TEST(Browser, ASessionCutUnderThePageIsResumedAndItsDatagramsGoOn) {
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--resume-window", "10"}});
    UdpServer server;
    server.start_echo();
    // The reply, then some echoes of 32 bytes each.
    CuttingRelay relay(bridge.port(), 400);
    SilentPort silent;
    const auto pages = page_server();
    const auto page = run_page(pages.origin() + "/relay_page.html#scenario=resume" +
                               "&bridge=ws://127.0.0.1:" + std::to_string(relay.port()) + "/relay" +
                               "&login=" + std::to_string(server.login_port()) + "&echoes=10" +
                               "&hold=http://127.0.0.1:" + std::to_string(silent.port()) + "/");
    EXPECT_TRUE(page.passed()) << page.describe();
    EXPECT_EQ(relay.cuts(), 1);
    EXPECT_TRUE(bridge.wait_for_line("session kept for 10s"));
    EXPECT_TRUE(bridge.wait_for_line("resuming session"));
}

TEST(Browser, ChromiumRelaysEchoesBothWaysAndClosesCleanly) {
    Bridge::Options options;
    options.env = {{"QUELLMARSH_LOG", "debug"}};
    Bridge bridge(options);
    UdpServer server;
    server.start_echo();
    SilentPort silent;
    const auto pages = page_server();

    const auto page = run_page(pages.origin() + "/relay_page.html#scenario=echoes" +
                               "&bridge=ws://127.0.0.1:" + std::to_string(bridge.port()) + "/relay" +
                               "&login=" + std::to_string(server.login_port()) +
                               "&world=" + std::to_string(server.world_port()) +
                               "&hold=http://127.0.0.1:" + std::to_string(silent.port()) + "/");
    EXPECT_TRUE(page.passed()) << page.describe();

    // The bridge's side of the same connection: routed as asked, the client's
    // close received, a normal end.
    const auto peer = routed_peer(bridge, server);
    ASSERT_TRUE(peer) << "the browser's connection was never routed";
    EXPECT_TRUE(bridge.wait_for_line(*peer + " received ws close"));
    EXPECT_TRUE(bridge.wait_for_line(*peer + " connection closed"));
}

// The bridge's refusals reach the game as the module's rejection, with the
// bridge's text; a bridge that is not there and a bad option are told apart.
TEST(Browser, RefusedHandshakesRejectWithTheBridgesText) {
    Bridge bridge;
    UdpServer server;
    SilentPort silent;
    RefusingPort dead;
    const auto pages = page_server();

    const auto page = run_page(pages.origin() + "/relay_page.html#scenario=refusals" +
                               "&bridge=ws://127.0.0.1:" + std::to_string(bridge.port()) + "/" +
                               "&dead=ws://127.0.0.1:" + std::to_string(dead.port()) + "/" +
                               "&login=" + std::to_string(server.login_port()) +
                               "&hold=http://127.0.0.1:" + std::to_string(silent.port()) + "/");
    EXPECT_TRUE(page.passed()) << page.describe();

    // The same texts in the bridge's closing lines: these were its refusals.
    const auto login = std::to_string(server.login_port());
    EXPECT_TRUE(bridge.wait_for_line("connection ended: derived world_port 65536 from login_port 65535 + offset 1 is out of range"));
    EXPECT_TRUE(bridge.wait_for_line("connection ended: handshake login_port and world_port must differ (got " + login +
                                     " for both)"));
}

// A page that sends nothing for longer than the idle timeout keeps its
// connection: the bridge pings it after each second of silence, and the
// browser's pongs are all that the bridge hears from it meanwhile.
TEST(Browser, QuietPageOutlastsTheIdleTimeoutOnItsPongs) {
    constexpr auto IDLE_TIMEOUT = 3s;
    constexpr auto QUIET = 10s;
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--ping-interval", "1", "--idle-timeout",
                            std::to_string(IDLE_TIMEOUT.count()), "--metrics-listen", "127.0.0.1:0"}});
    const auto metrics_port = bridge.metrics_port();
    ASSERT_NE(metrics_port, 0);
    UdpServer server;
    server.start_echo();
    SilentPort silent;
    const auto pages = page_server();

    const auto page = run_page(pages.origin() + "/relay_page.html#scenario=idle" +
                               "&survivor=ws://127.0.0.1:" + std::to_string(bridge.port()) + "/" +
                               "&idle=" + std::to_string(std::chrono::milliseconds(QUIET).count()) +
                               "&timeout=" + std::to_string(std::chrono::milliseconds(QUIET + 30s).count()) +
                               "&login=" + std::to_string(server.login_port()) +
                               "&world=" + std::to_string(server.world_port()) +
                               "&hold=http://127.0.0.1:" + std::to_string(silent.port()) + "/");
    EXPECT_TRUE(page.passed()) << page.describe();

    const auto peer = routed_peer(bridge, server);
    ASSERT_TRUE(peer) << "the browser's connection was never routed";
    EXPECT_TRUE(bridge.wait_for_line(*peer + " connection closed"));
    // Never silent for a whole idle timeout: a pong, so a ping, at least in
    // each idle timeout of the quiet spell.
    const auto metrics = scrape_metrics(metrics_port);
    const auto sample = [&](const std::string& name) {
        const auto found = metrics.find(name);
        return found == metrics.end() ? -1.0 : found->second;
    };
    EXPECT_GE(sample("quellmarsh_pings_sent_total"), QUIET / IDLE_TIMEOUT);
    EXPECT_EQ(sample("quellmarsh_timeouts_total{phase=\"idle\"}"), 0);
}

}  // namespace
}  // namespace e2e
