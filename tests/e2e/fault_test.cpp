// Faults from outside: descriptors running out, clients that vanish at every
// stage, floods in both directions, a game server that is down.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace e2e {
namespace {

std::string peer_of(std::uint16_t port) { return "[127.0.0.1:" + std::to_string(port) + "]"; }
std::string peer_of(const WsClient& client) { return peer_of(client.local_port()); }

bool ok_reply(const std::string& reply) { return reply.find("\"ok\":true") != std::string::npos; }

std::string lines_of(const Bridge& bridge, const std::string& peer) {
    std::string out;
    for (const auto& line : bridge.lines())
        if (line.find(peer) != std::string::npos) out += line + "\n";
    return out;
}

void write_all(int fd, const std::string& bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Open descriptors numbered below `limit` (an inherited one may sit above it).
std::uint64_t descriptors_below(pid_t pid, std::uint64_t limit) {
    std::uint64_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        if (std::stoull(entry.path().filename().string()) < limit) ++count;
    return count;
}

int raw_fd(WsClient& client) { return client.stream().next_layer().native_handle(); }

// A numbered datagram whose every byte can be checked: sequence number in the
// first 8 bytes (big endian), then a pattern derived from it.
std::string numbered(std::uint64_t seq, std::size_t size) {
    std::string out(size, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(seq >> (56 - 8 * i));
    for (std::size_t j = 8; j < size; ++j) out[j] = static_cast<char>(seq * 31 + j);
    return out;
}

// The sequence number of an intact numbered payload, or nullopt if any byte is off.
std::optional<std::uint64_t> check_numbered(const std::string& payload, std::size_t size) {
    if (payload.size() != size) return std::nullopt;
    std::uint64_t seq = 0;
    for (int i = 0; i < 8; ++i) seq = (seq << 8) | static_cast<unsigned char>(payload[i]);
    if (payload != numbered(seq, size)) return std::nullopt;
    return seq;
}

std::uint16_t port_prefix(const std::string& message) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(message[0]) << 8) |
                                      static_cast<unsigned char>(message[1]));
}

void print_figure(const std::string& text) { std::printf("[   info   ] %s\n", text.c_str()); }

// ------------------------------------------------------------ descriptors

// With one worker and with 64, whatever the machine has: the limit leaves
// connections the same room over what the workers hold from the start.
class FaultDescriptors : public ::testing::TestWithParam<std::uint64_t> {
protected:
    static constexpr std::uint64_t ROOM = 52;
    const std::uint64_t LIMIT = startup_descriptors(GetParam()) + ROOM;

    std::vector<std::string> args(std::vector<std::string> more = {}) const {
        std::vector<std::string> all{"--listen", "127.0.0.1:0", "--workers", std::to_string(GetParam())};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
};

INSTANTIATE_TEST_SUITE_P(Workers, FaultDescriptors, ::testing::Values(1, 64),
                         [](const auto& info) { return std::to_string(info.param) + "Workers"; });

// With the descriptor limit reached, accept fails (and the loop waits for a
// descriptor to come free); a connection that needs a UDP socket then fails
// its bind. Once descriptors are free again the bridge serves and idles as before.
TEST_P(FaultDescriptors, ExhaustionWarnsKeepsRelayingAndRecovers) {
    Bridge bridge{Bridge::Options{.args = args(), .nofile_limit = LIMIT}};
    UdpServer server;
    server.start_echo();
    wake_workers(bridge);
    const auto baseline = open_fds(bridge.pid());
    ASSERT_EQ(baseline, startup_descriptors(GetParam())) << "the room left for connections is not ROOM";

    WsClient survivor(bridge.port());
    ASSERT_TRUE(ok_reply(survivor.handshake(hello(server.login_port()))));
    // The reply goes out before the UDP bind: wait for the bind before the
    // descriptors run out.
    ASSERT_TRUE(bridge.wait_for_line(peer_of(survivor) + " udp socket bound to"));
    WsClient late(bridge.port());  // upgraded; its handshake comes once nothing is left for its UDP socket
    const std::string late_peer = peer_of(late);

    // More connections than descriptors: the rest wait in the listen backlog.
    std::vector<int> holders;
    for (std::uint64_t i = 0; i < LIMIT + 16; ++i) holders.push_back(connect_tcp(bridge.port()));
    ASSERT_TRUE(bridge.wait_for_line("accept failed: Too many open files (os error 24)"));
    EXPECT_EQ(descriptors_below(bridge.pid(), LIMIT), LIMIT) << "the limit was not reached";

    // The success reply goes out before the bind, then the connection just closes.
    EXPECT_TRUE(ok_reply(late.handshake(hello(server.login_port()))));
    EXPECT_TRUE(late.read().first);

    // An established connection keeps relaying both ways.
    survivor.send_frame(server.login_port(), "during exhaustion");
    auto [echo_ec, echo] = survivor.read();
    ASSERT_FALSE(echo_ec) << echo_ec.message() << "\n" << lines_of(bridge, peer_of(survivor));
    EXPECT_EQ(echo.data, frame_of(server.login_port(), "during exhaustion"));

    const auto exhausted_start = cpu_ticks(bridge.pid());
    std::this_thread::sleep_for(500ms);
    const auto exhausted = cpu_ticks(bridge.pid()) - exhausted_start;

    for (int fd : holders) ::close(fd);
    // Every held and backlogged connection ends; the survivor's two remain.
    EXPECT_TRUE(eventually([&] { return open_fds(bridge.pid()) == baseline + 2; }))
        << open_fds(bridge.pid()) << " open, baseline " << baseline;
    EXPECT_TRUE(bridge.has_line(late_peer + " connection ended: " + late_peer +
                                " bind ephemeral udp socket: Too many open files (os error 24)"))
        << lines_of(bridge, late_peer);

    WsClient fresh(bridge.port());
    // Log lines keep their order: every failed accept was written before this line.
    ASSERT_TRUE(bridge.wait_for_line(peer_of(fresh) + " accepted"));
    const auto warnings = bridge.count_lines("accept failed: Too many open files (os error 24)");
    ASSERT_TRUE(ok_reply(fresh.handshake(hello(server.login_port()))));
    fresh.send_frame(server.login_port(), "after recovery");
    auto [fresh_ec, fresh_echo] = fresh.read();
    ASSERT_FALSE(fresh_ec) << fresh_ec.message();
    EXPECT_EQ(fresh_echo.data, frame_of(server.login_port(), "after recovery"));

    const auto idle_start = cpu_ticks(bridge.pid());
    std::this_thread::sleep_for(500ms);
    const auto idle = cpu_ticks(bridge.pid()) - idle_start;
    EXPECT_EQ(bridge.count_lines("accept failed: "), warnings) << "accept failures went on after recovery";
    print_figure("descriptors: " + std::to_string(warnings) + " accept warnings; CPU ticks per 0.5 s: " +
                 std::to_string(exhausted) + " exhausted, " + std::to_string(idle) + " after recovery");
    // Generous sanity bounds: a spinning loop burns ~50 ticks in 0.5 s.
    EXPECT_LE(exhausted, 10u);
    EXPECT_LE(idle, 5u);
}

// The counts that lines ending in `suffix` give right after `prefix`, summed.
std::uint64_t sum_of_counts(const Bridge& bridge, const std::string& prefix, const std::string& suffix) {
    std::uint64_t sum = 0;
    for (const auto& line : bridge.lines()) {
        const auto at = line.find(prefix);
        if (at == std::string::npos || !line.ends_with(suffix)) continue;
        sum += std::stoull(line.substr(at + prefix.size()));
    }
    return sum;
}

// Clients that take every descriptor for seconds on end make the accept
// loop wait, not spin: a few lines in the log, next to no CPU, and an honest
// client served as soon as descriptors come free.
TEST_P(FaultDescriptors, ExhaustionNeitherFloodsTheLogNorSpins) {
    constexpr auto HOLD = 3s;
    const std::string failure = "accept failed: Too many open files (os error 24)";
    Bridge bridge{Bridge::Options{.args = args({"--metrics-listen", "127.0.0.1:0"}), .nofile_limit = LIMIT}};
    const auto metrics_port = bridge.metrics_port();
    ASSERT_NE(metrics_port, 0);
    UdpServer server;
    wake_workers(bridge);
    ASSERT_EQ(open_fds(bridge.pid()), startup_descriptors(GetParam()) + METRICS_DESCRIPTORS);

    std::vector<int> holders;
    for (std::uint64_t i = 0; i < LIMIT + 16; ++i) holders.push_back(connect_tcp(bridge.port()));
    ASSERT_TRUE(bridge.wait_for_line(failure));
    // More keep coming for the whole time.
    const auto cpu_start = cpu_ticks(bridge.pid());
    const auto lines_start = bridge.lines().size();
    const auto hold_end = std::chrono::steady_clock::now() + HOLD;
    while (std::chrono::steady_clock::now() < hold_end) {
        holders.push_back(connect_tcp(bridge.port()));
        std::this_thread::sleep_for(20ms);
    }
    const auto cpu = cpu_ticks(bridge.pid()) - cpu_start;
    // Besides the accept loop's, only the connections that got a descriptor
    // before the limit say anything, each its accept line, which may come late.
    const auto all_lines = bridge.lines();
    const auto lines = std::count_if(all_lines.begin() + static_cast<std::ptrdiff_t>(lines_start), all_lines.end(),
                                     [](const std::string& line) { return line.find("accepted; upgrading") == std::string::npos; });

    // Descriptors come free: the held connections end, and with them the
    // accept loop's wait.
    const auto freed = std::chrono::steady_clock::now();
    for (int fd : holders) ::close(fd);
    WsClient honest(bridge.port());
    const auto reply = honest.handshake(hello(server.login_port()));
    const auto served_after = std::chrono::steady_clock::now() - freed;
    EXPECT_TRUE(ok_reply(reply)) << reply;

    print_figure("descriptor exhaustion for " + std::to_string(HOLD.count()) + " s: " + std::to_string(lines) +
                 " log lines, " + std::to_string(cpu) + " CPU ticks; honest client served " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(served_after).count()) +
                 " ms after descriptors came free");
    EXPECT_LT(lines, 30);
    // 10 % of one core at most (a spinning loop takes all of one).
    EXPECT_LE(cpu, static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)) * HOLD.count() / 10);
    EXPECT_LT(served_after, 1s);

    // The first failure reads as ever; the rest are in summaries, and the
    // metrics count them all. A second on, the next accept brings the last summary.
    const auto first = std::find_if(all_lines.begin(), all_lines.end(), [](const std::string& line) {
        return line.find("accept failed") != std::string::npos || line.find("suppressed") != std::string::npos;
    });
    ASSERT_NE(first, all_lines.end());
    EXPECT_TRUE(first->ends_with("WARN  quellmarsh_wsbridge::bridge] " + failure)) << *first;
    std::this_thread::sleep_for(1100ms);
    wake_workers(bridge, 1);
    const auto counted = scrape_metrics(metrics_port)["quellmarsh_accept_errors_total"];
    // The WebSocket listener's lines alone: the metrics listener's own failures (a connection to it
    // meets the same exhaustion) read "metrics accept failed" and are not in this metric.
    const auto told = bridge.count_lines("] " + failure) + sum_of_counts(bridge, "] suppressed ", " more accept failures");
    EXPECT_GT(counted, 10);
    EXPECT_EQ(static_cast<double>(told), counted);
}

// The bridge's workers: one per processor it may run on, as for this process.
// With every descriptor taken, a scrape still gets the whole answer, its
// descriptor figures true; one that fails leaves the next no worse off, and
// once descriptors are free the bridge holds as many as before.
TEST_P(FaultDescriptors, AScrapeDuringExhaustionGetsTheWholeAnswer) {
    const std::uint64_t limit = LIMIT;
    Bridge bridge{Bridge::Options{.args = args({"--metrics-listen", "127.0.0.1:0"}), .nofile_limit = limit}};
    const auto metrics_port = bridge.metrics_port();
    ASSERT_NE(metrics_port, 0);
    ASSERT_FALSE(scrape_metrics(metrics_port).empty());
    wake_workers(bridge);
    // A connection's closing line may come just before its descriptor goes.
    std::size_t baseline = 0;
    ASSERT_TRUE(eventually([&] {
        const auto before = open_fds(bridge.pid());
        std::this_thread::sleep_for(50ms);
        baseline = open_fds(bridge.pid());
        return baseline == before;
    }));

    std::vector<int> holders;
    for (std::uint64_t i = 0; i < limit + 16; ++i) holders.push_back(connect_tcp(bridge.port()));
    ASSERT_TRUE(bridge.wait_for_line("accept failed: Too many open files (os error 24)"));
    ASSERT_EQ(descriptors_below(bridge.pid(), limit), limit) << "the limit was not reached";

    // One that sends nothing and goes, one that is cut off with a reset.
    ::close(connect_tcp(metrics_port));
    const int reset = connect_tcp(metrics_port);
    set_linger_zero(reset);
    ::close(reset);
    for (int scrape = 0; scrape < 2; ++scrape) {
        const auto samples = scrape_metrics(metrics_port);
        ASSERT_FALSE(samples.empty()) << "scrape " << scrape << " got no 200 answer";
        EXPECT_GT(samples.at("quellmarsh_accept_errors_total"), 0) << scrape;
        EXPECT_GE(samples.at("process_open_fds"), static_cast<double>(limit)) << scrape;
        EXPECT_EQ(samples.at("process_max_fds"), static_cast<double>(limit)) << scrape;
        EXPECT_GT(samples.at("process_resident_memory_bytes"), 0) << scrape;
        EXPECT_GT(samples.at("process_start_time_seconds"), 0) << scrape;
    }
    EXPECT_EQ(descriptors_below(bridge.pid(), limit), limit) << "still exhausted";

    for (int fd : holders) ::close(fd);
    EXPECT_TRUE(eventually([&] { return open_fds(bridge.pid()) == baseline; }))
        << open_fds(bridge.pid()) << " open, baseline " << baseline;
    EXPECT_FALSE(scrape_metrics(metrics_port).empty());
    // The bridge closes its end just after the answer's end.
    EXPECT_TRUE(eventually([&] { return open_fds(bridge.pid()) == baseline; }))
        << open_fds(bridge.pid()) << " open, baseline " << baseline << ": a descriptor lost or leaked";
}

// ------------------------------------------------------------ vanishing clients

// What a case did to one connection, and the closing lines it may end with.
struct Vanished {
    std::string peer;
    std::vector<std::string> endings;  // each follows "{peer} connection "
};

struct VanishCase {
    std::string name;
    std::function<Vanished(Bridge&, UdpServer&)> act;
};

void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.name; }

class Vanish : public ::testing::TestWithParam<VanishCase> {};

TEST_P(Vanish, ClosingLineAndNoDescriptorLeft) {
    // Debug: the closing line of a client that sent nothing is a debug line.
    Bridge bridge({.env = {{"QUELLMARSH_LOG", "debug"}}});
    UdpServer server;
    wake_workers(bridge);
    const auto baseline = open_fds(bridge.pid());

    const auto vanished = GetParam().act(bridge, server);
    const auto line = bridge.wait_for_line(vanished.peer + " connection ");
    ASSERT_TRUE(line) << "no closing line for " << vanished.peer;
    const auto rest = line->substr(line->find(vanished.peer + " connection ") + vanished.peer.size() + 12);
    EXPECT_TRUE(std::any_of(vanished.endings.begin(), vanished.endings.end(),
                            [&](const std::string& e) { return rest.rfind(e, 0) == 0; }))
        << *line;
    EXPECT_TRUE(eventually([&] { return open_fds(bridge.pid()) == baseline; }))
        << open_fds(bridge.pid()) << " open, baseline " << baseline;
}

const std::string PARTIAL_REQUEST = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";

Vanished upgrade_cut(Bridge& bridge, bool reset, const std::string& sent, const std::string& error) {
    const int fd = connect_tcp(bridge.port());
    const auto peer = peer_of(local_port(fd));
    if (!sent.empty()) write_all(fd, sent);
    // Let the bridge take in what was sent before the connection goes.
    bridge.wait_for_line(peer + " accepted");
    if (reset) set_linger_zero(fd);
    ::close(fd);
    return {peer, {"ended: " + peer + " websocket handshake: " + error}};
}

// A client past the upgrade that sends `bytes` raw and then goes.
Vanished upgraded_cut(Bridge& bridge, bool reset, const std::string& bytes, std::vector<std::string> endings) {
    WsClient client(bridge.port());
    const auto peer = peer_of(client);
    if (!bytes.empty()) write_all(raw_fd(client), bytes);
    if (reset) set_linger_zero(raw_fd(client));
    return {peer, std::move(endings)};
}

// A masked text frame header announcing 100 bytes, and 10 of them.
std::string half_frame() {
    std::string bytes = {'\x81', static_cast<char>(0x80 | 100), '\x01', '\x02', '\x03', '\x04'};
    return bytes + std::string(10, 'x');
}

// The failure reply is written to a client that has already gone.
Vanished bad_handshake_then_gone(Bridge& bridge, bool reset) {
    WsClient client(bridge.port());
    const auto peer = peer_of(client);
    client.send_text("{\"v\":1,\"host\":\"\",\"login_port\":1}");
    if (reset) set_linger_zero(raw_fd(client));
    return {peer, {"ended: handshake host is empty"}};
}

// The server keeps sending while the client goes mid-relay: with a half
// close (the bridge sees the end of the stream) or with a reset.
Vanished gone_mid_relay(Bridge& bridge, UdpServer& server, bool reset) {
    std::optional<WsClient> client(std::in_place, bridge.port());
    const auto peer = peer_of(*client);
    EXPECT_TRUE(ok_reply(client->handshake(hello(server.login_port()))));
    client->send_frame(server.login_port(), "port?");
    const auto first = server.receive(0);
    if (!first) {
        ADD_FAILURE() << "nothing relayed";
        return {peer, {}};
    }
    std::atomic<bool> stop = false;
    std::thread flood([&] {
        for (int i = 0; i < 20'000 && !stop; ++i) server.send(0, numbered(i, 512), first->source_port);
    });
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(client->read().first);
    if (reset) {
        set_linger_zero(raw_fd(*client));
    } else {
        ::shutdown(raw_fd(*client), SHUT_WR);
        // Closing with frames unread would reset the connection after all.
        bridge.wait_for_line(peer + " connection ");
    }
    client.reset();
    stop = true;
    flood.join();
    if (!reset) return {peer, {"closed"}};
    // Whichever half meets the reset first decides the line. The kernel
    // reports a reset once: when a send takes it, the read that follows
    // sees an ordinary end of stream.
    return {peer, {"ended: " + peer + " ws read: Connection reset by peer (os error 104)",
                   "ended: " + peer + " ws send: ", "closed"}};
}

INSTANTIATE_TEST_SUITE_P(
    Fault, Vanish,
    ::testing::Values(
        VanishCase{"ConnectOnly", [](Bridge& b, UdpServer&) { return upgrade_cut(b, false, "", "end of stream"); }},
        VanishCase{"MidUpgrade",
                   [](Bridge& b, UdpServer&) { return upgrade_cut(b, false, PARTIAL_REQUEST, "partial message"); }},
        VanishCase{"MidUpgradeReset",
                   [](Bridge& b, UdpServer&) {
                       return upgrade_cut(b, true, PARTIAL_REQUEST, "Connection reset by peer (os error 104)");
                   }},
        VanishCase{"AfterUpgrade",
                   [](Bridge& b, UdpServer&) { return upgraded_cut(b, false, "", {"ended: ws closed before handshake"}); }},
        VanishCase{"AfterUpgradeReset",
                   [](Bridge& b, UdpServer&) {
                       return upgraded_cut(b, true, "",
                                           {"ended: ws read during handshake: Connection reset by peer (os error 104)"});
                   }},
        VanishCase{"MidHandshakeFrame",
                   [](Bridge& b, UdpServer&) {
                       return upgraded_cut(b, false, half_frame(), {"ended: ws closed before handshake"});
                   }},
        VanishCase{"MidHandshakeFrameReset",
                   [](Bridge& b, UdpServer&) {
                       return upgraded_cut(b, true, half_frame(),
                                           {"ended: ws read during handshake: Connection reset by peer (os error 104)"});
                   }},
        VanishCase{"DuringFailureReply", [](Bridge& b, UdpServer&) { return bad_handshake_then_gone(b, false); }},
        VanishCase{"DuringFailureReplyReset", [](Bridge& b, UdpServer&) { return bad_handshake_then_gone(b, true); }},
        VanishCase{"MidRelayHalfClose", [](Bridge& b, UdpServer& s) { return gone_mid_relay(b, s, false); }},
        VanishCase{"MidRelayReset", [](Bridge& b, UdpServer& s) { return gone_mid_relay(b, s, true); }}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------ floods

// Neither direction has a queue of its own: back-pressure ends in kernel
// buffers, so the bridge's resident memory must not follow the flood.
constexpr std::uint64_t RSS_SLACK_KIB = 4 * 1024;
constexpr std::size_t FLOOD_PAYLOAD = 1024;

// A flood left the connection up: a frame still reaches the server, and no
// closing line was written for it.
void expect_still_relaying(const Bridge& bridge, WsClient& client, UdpServer& server, int which) {
    client.send_frame(which == 0 ? server.login_port() : server.world_port(), "still here");
    const auto got = server.receive(which);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "still here");
    EXPECT_FALSE(bridge.has_line(peer_of(client) + " connection "));
}

// The game server sends far faster than its client reads.
TEST(FaultFlood, ServerFloodingAStalledClientStaysBounded) {
    constexpr std::uint64_t DATAGRAMS = 200'000;
    Bridge bridge;
    UdpServer server;
    WsClient stalled(bridge.port());
    ASSERT_TRUE(ok_reply(stalled.handshake(hello(server.login_port()))));
    stalled.send_frame(server.login_port(), "port?");
    const auto first = server.receive(0);
    ASSERT_TRUE(first);

    // Connections are spread round robin over the workers: with three more,
    // one shares the stalled connection's thread wherever there are at most three.
    UdpServer echo;
    echo.start_echo();
    std::vector<std::unique_ptr<WsClient>> others;
    for (int i = 0; i < 3; ++i) {
        others.push_back(std::make_unique<WsClient>(bridge.port()));
        ASSERT_TRUE(ok_reply(others.back()->handshake(hello(echo.login_port()))));
    }
    const auto round_trip = [&](int n) {
        for (auto& other : others) {
            const auto payload = "rt" + std::to_string(n);
            other->send_frame(echo.login_port(), payload);
            auto [ec, message] = other->read();
            if (ec || message.data != frame_of(echo.login_port(), payload)) return false;
        }
        return true;
    };
    ASSERT_TRUE(round_trip(-1));
    const auto rss_before = vm_rss_kib(bridge.pid());

    std::atomic<bool> flooding = true;
    std::thread flood([&] {
        for (std::uint64_t i = 0; i < DATAGRAMS; ++i) server.send(0, numbered(i, FLOOD_PAYLOAD), first->source_port);
        flooding = false;
    });
    auto rss_peak = rss_before;
    int round_trips = 0;
    bool relayed = true;
    while (flooding && relayed && round_trips < 1'000'000) {
        relayed = round_trip(round_trips++);
        rss_peak = std::max(rss_peak, vm_rss_kib(bridge.pid()));
    }
    flood.join();
    EXPECT_TRUE(relayed) << "another connection stopped relaying during the flood";

    // The client reads again; a marker numbered after the flood says when all is in.
    std::atomic<bool> marker_seen = false;
    std::thread marker([&] {
        for (int i = 0; i < 500 && !marker_seen; ++i) {
            server.send(0, numbered(DATAGRAMS, FLOOD_PAYLOAD), first->source_port);
            std::this_thread::sleep_for(20ms);
        }
    });
    std::uint64_t received = 0;
    std::optional<std::uint64_t> last;
    bool intact = true;
    while (!marker_seen && intact) {
        auto [ec, message] = stalled.read();
        const auto seq = message.data.size() == FLOOD_PAYLOAD + 2 && port_prefix(message.data) == server.login_port()
                             ? check_numbered(message.data.substr(2), FLOOD_PAYLOAD)
                             : std::nullopt;
        intact = !ec && !message.text && seq && (!last || *seq > *last || *seq == DATAGRAMS);
        EXPECT_TRUE(intact) << "after " << received << " datagrams: " << ec.message() << ", " << message.data.size()
                            << " bytes";
        if (!intact) break;
        if (*seq == DATAGRAMS) {
            marker_seen = true;
        } else {
            ++received;
            last = seq;
        }
    }
    marker_seen = true;
    marker.join();
    rss_peak = std::max(rss_peak, vm_rss_kib(bridge.pid()));
    print_figure("server flood: " + std::to_string(received) + " of " + std::to_string(DATAGRAMS) +
                 " datagrams reached the stalled client; " + std::to_string(round_trips) +
                 " round trips on each other connection meanwhile; bridge VmRSS " + std::to_string(rss_before) +
                 " KiB before, peak " + std::to_string(rss_peak) + " KiB");
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, DATAGRAMS) << "a stalled client cannot have taken everything";
    EXPECT_LE(rss_peak, rss_before + RSS_SLACK_KIB);

    // The flooded connection still works.
    expect_still_relaying(bridge, stalled, server, 0);
}

// Anyone can send a relaying connection's UDP socket datagrams, from the
// server's address on another port or from another address altogether.
// Each is dropped and counted; the log gets a burst and then summaries, and
// the relay goes on.
TEST(FaultFlood, DatagramsFromWrongSourcesAreSummarisedNotLoggedOneByOne) {
    constexpr int PER_SOURCE = 10'000;
    constexpr int ROUND = 100;
    Bridge bridge{Bridge::Options{.args = {"--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0"}}};
    const auto metrics_port = bridge.metrics_port();
    ASSERT_NE(metrics_port, 0);
    UdpServer server;
    WsClient client(bridge.port());
    const auto peer = peer_of(client);
    ASSERT_TRUE(ok_reply(client.handshake(hello(server.login_port()))));
    client.send_frame(server.login_port(), "port?");
    const auto first = server.receive(0);
    ASSERT_TRUE(first);

    const int wrong_port = bind_udp();
    const int wrong_address = bind_udp(0, "127.0.0.2");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(first->source_port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const auto start = std::chrono::steady_clock::now();
    for (int sent = 0; sent < PER_SOURCE && !HasFatalFailure(); sent += ROUND) {
        for (int fd : {wrong_port, wrong_address})
            for (int i = 0; i < ROUND; ++i)
                ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
        // Once the client has the server's datagram sent behind them, the
        // bridge has read them all: the socket's buffer never overflows.
        server.send(0, "marker", first->source_port);
        auto [ec, message] = client.read();
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_EQ(message.data, frame_of(server.login_port(), "marker"));
    }
    ::close(wrong_port);
    ::close(wrong_address);
    expect_still_relaying(bridge, client, server, 0);

    auto metrics = scrape_metrics(metrics_port);
    EXPECT_EQ(metrics["quellmarsh_datagrams_dropped_total{reason=\"source_port\"}"], PER_SOURCE);
    EXPECT_EQ(metrics["quellmarsh_datagrams_dropped_total{reason=\"source_ip\"}"], PER_SOURCE);
    const auto warnings = bridge.count_lines(peer + " dropping datagram from ");
    EXPECT_EQ(warnings, 10u);

    // What was held back is summarised by the time the connection has gone.
    client.close();
    ASSERT_TRUE(bridge.wait_for_line(peer + " connection "));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const auto summaries = bridge.count_lines(peer + " suppressed ");
    EXPECT_GE(summaries, 1u);
    // One a second at most, and the last one as the connection ends.
    EXPECT_LE(summaries, static_cast<std::size_t>(seconds.count()) + 2);
    EXPECT_EQ(warnings + sum_of_counts(bridge, peer + " suppressed ", " more dropped-datagram warnings"),
              2u * PER_SOURCE);
}

// The client sends far faster than a game server that does not read at all.
TEST(FaultFlood, ClientFloodingASlowServerStaysBounded) {
    constexpr std::uint64_t FRAMES = 100'000;
    Bridge bridge;
    UdpServer server;
    WsClient client(bridge.port());
    ASSERT_TRUE(ok_reply(client.handshake(hello(server.login_port(), server.world_port()))));
    client.send_frame(server.login_port(), "warm");
    ASSERT_TRUE(server.receive(0));
    const auto rss_before = vm_rss_kib(bridge.pid());

    auto rss_peak = rss_before;
    for (std::uint64_t i = 0; i < FRAMES && !::testing::Test::HasFatalFailure(); ++i) {
        client.send_frame(i % 2 ? server.world_port() : server.login_port(), numbered(i, FLOOD_PAYLOAD));
        if (i % 1000 == 0) rss_peak = std::max(rss_peak, vm_rss_kib(bridge.pid()));
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Frames are handled in order: once the marker is in, every earlier frame
    // was sent or dropped. The server's queue is full by now, so the marker
    // itself may be dropped: it is sent again while the queue drains.
    const auto send_marker = [&] { client.send_frame(server.login_port(), numbered(FRAMES, FLOOD_PAYLOAD)); };
    send_marker();
    rss_peak = std::max(rss_peak, vm_rss_kib(bridge.pid()));

    std::uint64_t received = 0;
    for (int which : {0, 1}) {
        std::optional<std::uint64_t> last;
        int markers_left = 50;
        for (;;) {
            // The login port waits for the marker; the world port only drains.
            const auto got = server.receive(which, which == 0 ? 200ms : 0ms);
            if (!got && which == 0 && markers_left-- > 0) {
                send_marker();
                continue;
            }
            if (!got) {
                EXPECT_EQ(which, 1) << "marker never arrived";
                break;
            }
            const auto seq = check_numbered(got->data, FLOOD_PAYLOAD);
            ASSERT_TRUE(seq) << "corrupt datagram of " << got->data.size() << " bytes";
            const int expected_port = *seq != FRAMES && *seq % 2 ? 1 : 0;
            ASSERT_EQ(which, expected_port) << "frame " << *seq << " went to the wrong port";
            ASSERT_TRUE(!last || *seq > *last) << *seq << " after " << *last;
            last = seq;
            if (*seq == FRAMES) break;
            ++received;
        }
    }
    print_figure("client flood: " + std::to_string(received) + " of " + std::to_string(FRAMES) +
                 " datagrams reached the idle server; bridge VmRSS " + std::to_string(rss_before) +
                 " KiB before, peak " + std::to_string(rss_peak) + " KiB");
    EXPECT_LE(rss_peak, rss_before + RSS_SLACK_KIB);

    expect_still_relaying(bridge, client, server, 1);
}

// ------------------------------------------------------------ server down

std::optional<std::pair<std::string, std::uint16_t>> receive_on(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[8192];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return std::make_pair(std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port));
}

void send_to(int fd, const std::string& data, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The connection's UDP socket is never connected, so the port-unreachable
// answers of a server that is down never reach it: frames are lost, the
// connection stays, and traffic flows once the server is up.
TEST(FaultServerDown, FramesAreLostUntilTheServerBinds) {
    Bridge bridge{Bridge::Options{.env = {{"QUELLMARSH_LOG", "trace"}}}};
    std::uint16_t ports[2];
    for (auto& port : ports) {
        const int fd = bind_udp();
        port = local_port(fd);
        ::close(fd);
    }
    WsClient client(bridge.port());
    const auto peer = peer_of(client);
    ASSERT_TRUE(ok_reply(client.handshake(hello(ports[0], ports[1]))));

    for (int i = 0; i < 5; ++i)
        for (auto port : ports) client.send_frame(port, "knock" + std::to_string(i));
    for (auto port : ports)
        EXPECT_TRUE(bridge.wait_for_line(peer + " ws→udp 6 bytes → 127.0.0.1:" + std::to_string(port)));
    std::this_thread::sleep_for(100ms);  // time for the unreachable answers to come back
    EXPECT_FALSE(bridge.has_line(peer + " connection ")) << "the connection ended";

    int fds[2];
    for (int i = 0; i < 2; ++i) fds[i] = bind_udp(ports[i]);
    for (int i = 0; i < 2; ++i) {
        client.send_frame(ports[i], "up" + std::to_string(i));
        const auto got = receive_on(fds[i], TIMEOUT);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, "up" + std::to_string(i)) << "a frame sent while down arrived late";
        send_to(fds[i], "welcome" + std::to_string(i), got->second);
        auto [ec, message] = client.read();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(message.data, frame_of(ports[i], "welcome" + std::to_string(i)));
    }
    for (int fd : fds) ::close(fd);
    std::size_t sent_while_down = 0;
    for (const auto& line : bridge.lines())
        if (line.find(peer + " ws→udp 6 bytes") != std::string::npos) ++sent_while_down;
    print_figure("server down: " + std::to_string(sent_while_down) +
                 " frames sent into closed ports without error; relaying after bind works");
    EXPECT_EQ(sent_while_down, 10u);
}

}  // namespace
}  // namespace e2e
