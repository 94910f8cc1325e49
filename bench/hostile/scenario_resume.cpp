#include "bridge_process.hpp"
#include "metrics_scrape.hpp"
#include "scenarios.hpp"
#include "ws_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace hostile {

namespace {

constexpr int ROUNDS = 40;
constexpr std::size_t DETACHED = 500;
constexpr milliseconds TIMEOUT{5'000};
constexpr milliseconds SETTLE{500};

const std::string FRESH = "7 fresh session: TCP connect to first relayed datagram (median)";
const std::string RESUMED = "7 resumed session: TCP connect to first relayed datagram (median)";
const std::string RATIO = "7 resumed / fresh";
const std::string RSS_IDLE = "7 bridge RSS, no connections";
const std::string RSS_RELAYING = "7 bridge RSS, 500 relaying connections";
const std::string RSS_DETACHED = "7 bridge RSS, 500 detached sessions";
const std::string PER_DETACHED = "7 RSS per detached session";

std::string token_of(const std::string& reply) {
    const std::string key = R"("resume":")";
    const auto at = reply.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return reply.substr(start, reply.find('"', start) - start);
}

std::string hello(std::uint16_t login_port, const std::string& token) {
    std::string text = R"({"v":1,"host":"127.0.0.1","login_port":)" + std::to_string(login_port);
    if (!token.empty()) text += R"(,"resume":")" + token + '"';
    return text + "}";
}

// The game server's side of one datagram: it comes in and goes back.
void echo_one(int udp) {
    pollfd p{udp, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(TIMEOUT.count())) != 1) fail("no datagram reached the game server");
    char buffer[2048];
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    const auto n = ::recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (n < 0) fail_errno("recvfrom");
    if (::sendto(udp, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), size) < 0)
        fail_errno("sendto");
}

struct Session {
    std::unique_ptr<WsClient> client;
    std::string token;
};

// From the TCP connect to the echo of the first datagram; the session's token comes back in `session`.
double connect_and_relay(std::uint16_t bridge_port, int udp, std::uint16_t login_port, Session& session) {
    const auto start = Clock::now();
    session.client = std::make_unique<WsClient>(bridge_port, TIMEOUT);
    session.client->send_text(hello(login_port, session.token));
    const auto reply = session.client->read_reply(TIMEOUT);
    if (!reply || reply->find("\"ok\":true") == std::string::npos) fail("hello refused: " + reply.value_or("none"));
    session.token = token_of(*reply);
    session.client->send_binary(port_frame(login_port, "ping"));
    echo_one(udp);
    if (!session.client->read_frame(TIMEOUT)) fail("no datagram came back");
    return seconds_since(start);
}

std::optional<double> detached_now(const BridgeProcess& bridge) {
    const auto scrape = scrape_metrics(bridge.metrics_port(), TIMEOUT);
    if (!scrape.body) return std::nullopt;
    return sample(*scrape.body, "quellmarsh_sessions_detached");
}

// Until the bridge has noticed every dropped client, within a bound.
void wait_detached(BridgeProcess& bridge, double count) {
    const auto deadline = Clock::now() + TIMEOUT;
    while (detached_now(bridge).value_or(-1) != count) {
        if (left_until(deadline).count() == 0) fail("the bridge did not keep the dropped sessions");
        sleep_for(milliseconds(5));
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string megabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

}  // namespace

const std::vector<std::string> SESSION_RESUME_ROWS = {FRESH,    RESUMED,      RATIO,       RSS_IDLE,
                                                      RSS_RELAYING, RSS_DETACHED, PER_DETACHED};

void session_resume(const Setting& setting, Report& report) {
    BridgeOptions options;
    options.binary = setting.binary;
    options.netns_path = setting.netns_path;
    options.log_copy = setting.log_copy("resume");
    options.args = {"--resume-window", "60"};
    options.metrics = true;
    BridgeProcess bridge(options);
    const auto udp = bind_udp("127.0.0.1", 0);
    const auto login_port = local_port(udp.get());

    // Each round: a fresh session, dropped without a close, then resumed.
    std::vector<double> fresh, resumed;
    for (int round = 0; round < ROUNDS; ++round) {
        Session session;
        fresh.push_back(connect_and_relay(bridge.port(), udp.get(), login_port, session));
        if (session.token.empty()) {
            report.set(RESUMED, "no token: no resume in this binary");
            break;
        }
        session.client->close();
        wait_detached(bridge, 1);
        resumed.push_back(connect_and_relay(bridge.port(), udp.get(), login_port, session));
        // Closed with a close frame: the session ends, for the next round to start afresh.
        send_all(session.client->fd(), testkit::masked_frame(0x88, std::string("\x03\xe8", 2), 0x1234abcd),
                 Clock::now() + TIMEOUT);
        (void)sees_end(session.client->fd(), TIMEOUT);
        session.client.reset();
        wait_detached(bridge, 0);
    }
    report.set(FRESH, duration_text(median(fresh)));
    if (resumed.empty()) return;
    report.set(RESUMED, duration_text(median(resumed)));
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f", median(resumed) / median(fresh));
    report.set(RATIO, ratio);

    sleep_for(SETTLE);
    const auto idle = static_cast<double>(resident_bytes(bridge.pid()));
    report.set(RSS_IDLE, megabytes(idle));
    std::vector<Session> sessions(DETACHED);
    for (auto& session : sessions) (void)connect_and_relay(bridge.port(), udp.get(), login_port, session);
    sleep_for(SETTLE);
    report.set(RSS_RELAYING, megabytes(static_cast<double>(resident_bytes(bridge.pid()))));
    for (auto& session : sessions) session.client->close();
    wait_detached(bridge, DETACHED);
    sleep_for(SETTLE);
    const auto detached = static_cast<double>(resident_bytes(bridge.pid()));
    report.set(RSS_DETACHED, megabytes(detached));
    char per[32];
    std::snprintf(per, sizeof per, "%.1f KB", (detached - idle) / DETACHED / 1e3);
    report.set(PER_DETACHED, per);
}

}  // namespace hostile
