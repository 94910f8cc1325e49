// The deadlines that keep a connection from holding the bridge forever, on the
// binary with time scaled down to seconds: the handshake's at every stage,
// pings and the idle timeout while relaying, a client whose network vanishes
// without a word, and the cap on open connections.
#include "harness.hpp"
#include "raw_client.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline fires up to about half a second late by design; the rest is
// room for a shared, loaded machine.
constexpr auto LATE = 1500ms;

std::string seconds(std::chrono::seconds s) { return std::to_string(s.count()); }

double in_seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool ok_reply(const std::string& reply) { return reply.find("\"ok\":true") != std::string::npos; }

// Each sample as expected, once `open` connections are left: a connection
// leaves the metrics on its worker a moment after its closing line.
void expect_metrics_with_open(std::uint16_t metrics_port, double open, const std::map<std::string, double>& expected) {
    std::map<std::string, double> got;
    EXPECT_TRUE(eventually([&] {
        got = scrape_metrics(metrics_port);
        return got.count("quellmarsh_connections_open") && got["quellmarsh_connections_open"] == open;
    })) << "connections open: " << got["quellmarsh_connections_open"];
    for (const auto& [name, value] : expected) {
        const auto found = got.find(name);
        ASSERT_NE(found, got.end()) << name << " is not exposed";
        EXPECT_EQ(found->second, value) << name;
    }
}

// ------------------------------------------------------------ handshake

constexpr auto HANDSHAKE_TIMEOUT = 2s;

enum class Stall { silent, half_head, dribbled_head, no_hello, held_lookup };

struct StallCase {
    const char* name;
    Stall stall;
};

const StallCase STALLS[] = {
    {"silent TCP", Stall::silent},
    {"half a request head", Stall::half_head},
    // A deadline from the accept, not from the last byte read.
    {"a request head a byte at a time until just before the deadline", Stall::dribbled_head},
    {"upgraded without a hello", Stall::no_hello},
    {"a hello whose host lookup hangs", Stall::held_lookup},
};

// A client that stops at one stage of its handshake, and what it then sees.
class StalledClient {
public:
    StalledClient(const StallCase& c, Bridge& bridge) : case_(c), started_(Clock::now()), peer_port_(bridge.port()) {
        const std::string half_head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
        switch (c.stall) {
            case Stall::silent:
                connect();
                return;
            case Stall::half_head:
                connect();
                EXPECT_EQ(::send(fd_, half_head.data(), half_head.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(half_head.size()));
                return;
            case Stall::dribbled_head:
                connect();
                // Stops in time for the bridge to have read every byte when
                // it closes, which would otherwise reset the stream.
                dribbler_ = std::thread([this, half_head] {
                    for (std::size_t i = 0; i < half_head.size() && Clock::now() < started_ + HANDSHAKE_TIMEOUT - 200ms;
                         ++i) {
                        if (::send(fd_, &half_head[i], 1, MSG_NOSIGNAL) != 1) return;
                        std::this_thread::sleep_for(100ms);
                    }
                });
                return;
            case Stall::no_hello:
            case Stall::held_lookup: break;
        }
        ws_.emplace(bridge.port());
        peer_ = ws_->peer();
        if (c.stall == Stall::held_lookup) {
            ws_->send(masked(0x81, hello(9000, std::nullopt, "held.invalid")));
            EXPECT_TRUE(eventually([&] { return HeldLookups::one_is_waiting(bridge.pid()); }))
                << "no thread of the bridge waits in the hosts file's open";
        }
    }
    ~StalledClient() {
        if (dribbler_.joinable()) dribbler_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    StalledClient(const StalledClient&) = delete;
    StalledClient& operator=(const StalledClient&) = delete;

    const StallCase& stall_case() const { return case_; }

    // Before the upgrade: the stream ends with nothing sent. After it: the
    // failure reply and an empty close, then the end of the stream. Either
    // within the deadline and its lateness, never before it.
    void expect_timed_out(Bridge& bridge) {
        const auto S = seconds(HANDSHAKE_TIMEOUT);
        std::string ending;
        if (!ws_) {
            const auto bytes = read_to_end(fd_);
            if (dribbler_.joinable()) dribbler_.join();
            check_when_it_ended();
            ASSERT_TRUE(bytes) << "no orderly end of stream";
            EXPECT_EQ(*bytes, "") << "response bytes before the upgrade";
            ending = peer_ + " websocket handshake: timed out after " + S + " s";
        } else {
            std::vector<ServerFrame> frames;
            while (auto frame = ws_->next_frame()) frames.push_back(*frame);
            EXPECT_TRUE(ws_->sees_end_of_stream());
            check_when_it_ended();
            ASSERT_EQ(frames.size(), 2u) << "frames after the 101";
            EXPECT_EQ(frames[0].opcode, 0x1);
            EXPECT_EQ(frames[0].payload, "{\"v\":1,\"ok\":false,\"error\":\"handshake timed out after " + S + " s\"}");
            EXPECT_EQ(frames[1].opcode, 0x8);
            EXPECT_EQ(frames[1].payload, "") << "the close has a body";
            ending = "handshake timed out after " + S + " s";
        }
        const auto line = bridge.wait_for_line(peer_ + " connection ");
        ASSERT_TRUE(line) << "no closing line";
        EXPECT_TRUE(line->ends_with(peer_ + " connection ended: " + ending)) << *line;
    }

private:
    void connect() {
        fd_ = connect_tcp(peer_port_);
        peer_ = local_peer(fd_);
    }

    void check_when_it_ended() const {
        const auto took = Clock::now() - started_;
        EXPECT_GE(took, HANDSHAKE_TIMEOUT) << in_seconds(took) << " s";
        EXPECT_LE(took, HANDSHAKE_TIMEOUT + LATE) << in_seconds(took) << " s";
    }

    const StallCase& case_;
    Clock::time_point started_;
    std::uint16_t peer_port_;
    int fd_ = -1;
    std::thread dribbler_;
    std::optional<RawClient> ws_;
    std::string peer_;
};

TEST(Deadlines, HandshakeTimesOutAtEveryStageAndSparesAClientThatMadeIt) {
    HeldLookups lookups;
    UdpServer server;
    server.start_echo();
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--handshake-timeout", seconds(HANDSHAKE_TIMEOUT),
                            "--metrics-listen", "127.0.0.1:0"},
                   .overlays = lookups.overlays()});
    const auto metrics_port = bridge.metrics_port();
    ASSERT_NE(metrics_port, 0);

    RawClient in_time(bridge.port());
    ASSERT_TRUE(ok_reply(in_time.handshake(hello(server.login_port()))));
    // All stages at once, so that the test waits out the deadline once.
    std::deque<StalledClient> stalled;
    for (const auto& c : STALLS) stalled.emplace_back(c, bridge);
    for (auto& client : stalled) {
        SCOPED_TRACE(client.stall_case().name);
        client.expect_timed_out(bridge);
    }
    // Abandoned, not answered: the lookup still waits, its connection gone.
    EXPECT_TRUE(HeldLookups::one_is_waiting(bridge.pid()));

    // The deadline is the handshake's alone: past it, a relaying client relays.
    in_time.send(masked(0x82, frame_of(server.login_port(), "after the deadline")));
    const auto echo = in_time.next_frame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, frame_of(server.login_port(), "after the deadline"));
    EXPECT_FALSE(bridge.has_line(in_time.peer() + " connection "));

    expect_metrics_with_open(metrics_port, 1,
                             {
                                 {"quellmarsh_connections_total", 6},
                                 {"quellmarsh_handshake_failures_total{stage=\"upgrade\"}", 3},
                                 {"quellmarsh_handshake_failures_total{stage=\"handshake\"}", 2},
                                 {"quellmarsh_timeouts_total{phase=\"handshake\"}", 5},
                                 {"quellmarsh_timeouts_total{phase=\"idle\"}", 0},
                             });
}

// ------------------------------------------------------------ pings and idle

constexpr auto PING_INTERVAL = 1s;
constexpr auto IDLE_TIMEOUT = 3s;

// A relaying client that sends nothing of its own; it notes each ping with
// the silence before it, measured from the last frame it sent before the
// ping arrived.
class QuietClient {
public:
    QuietClient(Bridge& bridge, std::uint16_t login_port) : client(bridge.port()), login_port_(login_port) {
        handshake_ok = ok_reply(client.handshake(hello(login_port)));
        last_sent = Clock::now();
        sent.push_back(last_sent);
    }

    void send(const std::string& bytes) {
        client.send(bytes);
        last_sent = Clock::now();
        sent.push_back(last_sent);
    }
    void send_datagram(const std::string& payload) { send(masked(0x82, frame_of(login_port_, payload))); }

    // The next frame other than a ping, waiting until `until` at most; pings
    // on the way are noted and, if `answer`, answered with a pong.
    std::optional<ServerFrame> next(Clock::time_point until, bool answer) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            if (left <= 0ms) return std::nullopt;
            auto frame = client.next_frame(left);
            if (!frame || frame->opcode != 0x9) return frame;
            pings.push_back(frame->received - last_sent_before(frame->received));
            ping_payloads += frame->payload;
            if (answer) send(masked(0x8a, frame->payload));
        }
    }

    RawClient client;
    bool handshake_ok = false;
    Clock::time_point last_sent;
    std::vector<Clock::duration> pings;  // each one's silence before it
    std::string ping_payloads;           // all of them together

private:
    // A ping read along with an earlier frame arrived before the answer to
    // that one went out: its silence runs from the last send before it came.
    Clock::time_point last_sent_before(Clock::time_point arrival) const {
        const auto after = std::upper_bound(sent.begin(), sent.end(), arrival);
        return after == sent.begin() ? sent.front() : *std::prev(after);
    }

    std::vector<Clock::time_point> sent;  // the handshake's end, then every send
    std::uint16_t login_port_;
};

// What the client that answers pings saw.
struct Answering {
    std::size_t pings_while_quiet = 0;
    std::optional<ServerFrame> during_quiet;  // anything but a ping
    std::optional<ServerFrame> echo_before, echo_after, close_reply;
    bool ended = false;
};

// What the client that answers nothing saw.
struct Silent {
    std::uint16_t source_port = 0;
    std::size_t datagrams = 0;  // from the game server while silent
    std::optional<ServerFrame> close;
    Clock::duration close_after{};  // silence before the close
    bool ended = false;
    bool frame_after_close = false;
};

TEST(Deadlines, PingsKeepAnAnsweringClientPastTheIdleTimeoutAndASilentOneIsClosed) {
    constexpr auto QUIET = IDLE_TIMEOUT + 2s;
    UdpServer echo_server, game_server;
    echo_server.start_echo();
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--ping-interval", seconds(PING_INTERVAL), "--idle-timeout",
                            seconds(IDLE_TIMEOUT), "--metrics-listen", "127.0.0.1:0"}});
    const auto metrics_port = bridge.metrics_port();
    ASSERT_NE(metrics_port, 0);
    QuietClient answering(bridge, echo_server.login_port());
    QuietClient silent(bridge, game_server.login_port());
    ASSERT_TRUE(answering.handshake_ok && silent.handshake_ok);

    // Both at once; the threads only gather what the clients see.
    Answering a;
    std::thread answering_thread([&] {
        answering.send_datagram("before");
        a.echo_before = answering.next(Clock::now() + TIMEOUT, true);
        const auto quiet_from = answering.last_sent;
        a.during_quiet = answering.next(quiet_from + QUIET, true);
        a.pings_while_quiet = answering.pings.size();
        answering.send_datagram("after");
        a.echo_after = answering.next(Clock::now() + TIMEOUT, true);
        answering.send(masked(0x88, close_payload(1000)));
        a.close_reply = answering.next(Clock::now() + TIMEOUT, false);
        a.ended = answering.client.sees_end_of_stream();
    });
    Silent s;
    std::thread silent_thread([&] {
        silent.send_datagram("where");
        const auto first = game_server.receive(0);
        if (!first) return;
        s.source_port = first->source_port;
        // The game server keeps sending; none of it counts as the client's.
        std::atomic<bool> closed = false;
        std::thread sender([&] {
            for (int i = 0; i < 100 && !closed; ++i) {
                game_server.send(0, "tick", s.source_port);
                std::this_thread::sleep_for(100ms);
            }
        });
        while (auto frame = silent.next(silent.last_sent + IDLE_TIMEOUT + TIMEOUT, false)) {
            if (frame->opcode == 0x8) {
                s.close = frame;
                s.close_after = Clock::now() - silent.last_sent;
                break;
            }
            if (frame->opcode == 0x2 && frame->payload == frame_of(game_server.login_port(), "tick")) ++s.datagrams;
        }
        closed = true;
        sender.join();
        s.ended = silent.client.sees_end_of_stream();
        s.frame_after_close = silent.client.next_frame(0ms).has_value();
    });
    answering_thread.join();
    silent_thread.join();

    // Pings come after each interval of silence, never before it, and the
    // pongs keep the answering client well past the idle timeout.
    {
        SCOPED_TRACE("answering client");
        ASSERT_TRUE(a.echo_before);
        EXPECT_EQ(a.echo_before->payload, frame_of(echo_server.login_port(), "before"));
        EXPECT_FALSE(a.during_quiet) << "opcode " << a.during_quiet->opcode;
        EXPECT_GE(a.pings_while_quiet, 2u);
        for (const auto silence : answering.pings) {
            EXPECT_GE(silence, PING_INTERVAL) << in_seconds(silence) << " s";
            EXPECT_LE(silence, PING_INTERVAL + LATE) << in_seconds(silence) << " s";
        }
        EXPECT_EQ(answering.ping_payloads, "") << "pings carry no payload";
        ASSERT_TRUE(a.echo_after) << "no echo after " << in_seconds(QUIET) << " s quiet";
        EXPECT_EQ(a.echo_after->payload, frame_of(echo_server.login_port(), "after"));
        ASSERT_TRUE(a.close_reply);
        EXPECT_EQ(a.close_reply->opcode, 0x8);
        EXPECT_TRUE(a.ended);
        EXPECT_TRUE(bridge.wait_for_line(answering.client.peer() + " connection closed"));
    }
    // Pings keep coming to a client that does not answer, each a further
    // interval on; the idle timeout then closes it with 1001, though the game
    // server never stopped sending.
    {
        SCOPED_TRACE("silent client");
        ASSERT_NE(s.source_port, 0) << "its first datagram never reached the game server";
        EXPECT_GE(silent.pings.size(), 2u);
        for (std::size_t i = 0; i < silent.pings.size(); ++i)
            EXPECT_GE(silent.pings[i], static_cast<int>(i + 1) * PING_INTERVAL)
                << "ping " << i << " after " << in_seconds(silent.pings[i]) << " s";
        if (!silent.pings.empty()) {
            EXPECT_LE(silent.pings[0], PING_INTERVAL + LATE) << in_seconds(silent.pings[0]) << " s";
        }
        EXPECT_EQ(silent.ping_payloads, "") << "pings carry no payload";
        EXPECT_GE(s.datagrams, 5u);
        ASSERT_TRUE(s.close) << "not closed";
        EXPECT_EQ(s.close->payload, close_payload(1001) + "idle timeout");
        EXPECT_GE(s.close_after, IDLE_TIMEOUT) << in_seconds(s.close_after) << " s";
        EXPECT_LE(s.close_after, IDLE_TIMEOUT + 1s) << in_seconds(s.close_after) << " s";
        EXPECT_TRUE(s.ended);
        EXPECT_FALSE(s.frame_after_close);
        const auto line = bridge.wait_for_line(silent.client.peer() + " connection ");
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->ends_with(silent.client.peer() + " connection ended: no data from the client for " +
                                    seconds(IDLE_TIMEOUT) + " s"))
            << *line;
    }

    // Every ping sent reached its client: the answering one read up to the
    // bridge's reply to its close, the silent one up to the idle close.
    expect_metrics_with_open(
        metrics_port, 0,
        {
            {"quellmarsh_pings_sent_total", static_cast<double>(answering.pings.size() + silent.pings.size())},
            {"quellmarsh_timeouts_total{phase=\"idle\"}", 1},
            {"quellmarsh_timeouts_total{phase=\"handshake\"}", 0},
        });
}

// ------------------------------------------------------------ vanished network

TEST(Deadlines, ClientWhoseNetworkVanishesIsReleasedAfterTheIdleTimeout) {
    constexpr auto IDLE = 2s;
    std::optional<SplitNetwork> network;
    try {
        network.emplace();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no network namespaces of the test's own to be had here: " << e.what();
    }
    Bridge bridge({.args = {"--listen", std::string(SplitNetwork::BRIDGE_ADDRESS) + ":0", "--idle-timeout", seconds(IDLE)},
                   .netns = network->bridge_netns()});
    std::optional<UdpServer> game;
    in_netns(network->bridge_netns(), [&] { game.emplace(); });
    std::optional<RawClient> client;
    in_netns(network->client_netns(), [&] { client.emplace(bridge.port(), SplitNetwork::BRIDGE_ADDRESS); });
    const auto peer = client->peer();
    ASSERT_EQ(peer.rfind(std::string("[") + SplitNetwork::CLIENT_ADDRESS + ":", 0), 0u) << peer;

    // Relaying both ways across the link.
    ASSERT_TRUE(ok_reply(client->handshake(hello(game->login_port()))));
    client->send(masked(0x82, frame_of(game->login_port(), "where")));
    const auto last_sent = Clock::now();
    const auto first = game->receive(0);
    ASSERT_TRUE(first);
    game->send(0, "welcome", first->source_port);
    const auto welcome = client->next_frame();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(welcome->payload, frame_of(game->login_port(), "welcome"));

    network->cut_client_link();
    std::atomic<bool> released = false;
    std::thread sender([&] {
        for (int i = 0; i < 200 && !released; ++i) {
            game->send(0, std::string(1000, 'g'), first->source_port);
            std::this_thread::sleep_for(50ms);
        }
    });
    const auto line = bridge.wait_for_line(peer + " connection ", IDLE + TIMEOUT);
    const auto took = Clock::now() - last_sent;
    released = true;
    sender.join();
    ASSERT_TRUE(line) << "still held " << in_seconds(took) << " s after the client's last frame";
    // The bridge's own deadline, not the kernel's user timeout on what the
    // client never acknowledged: that one is set to give up just after it.
    EXPECT_TRUE(line->ends_with(peer + " connection ended: no data from the client for " + seconds(IDLE) + " s"))
        << *line;
    EXPECT_GE(took, IDLE) << in_seconds(took) << " s";
    EXPECT_LE(took, IDLE + LATE) << in_seconds(took) << " s";
    std::printf("[   info   ] released %.2f s after the client's last frame:%s\n", in_seconds(took),
                line->substr(line->find(peer + " connection ") + peer.size()).c_str());
}

// ------------------------------------------------------------ connection limit

TEST(ConnectionLimit, OneBeyondTheLimitIsClosedUnansweredUntilAPlaceIsFree) {
    constexpr int LIMIT = 2;
    UdpServer server;
    server.start_echo();
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--max-connections", std::to_string(LIMIT), "--metrics-listen",
                            "127.0.0.1:0"}});
    const auto metrics_port = bridge.metrics_port();
    ASSERT_NE(metrics_port, 0);

    const auto expect_refused = [&] {
        const int fd = connect_tcp(bridge.port());
        const auto peer = local_peer(fd);
        const auto bytes = read_to_end(fd);
        ::close(fd);
        ASSERT_TRUE(bytes) << "no orderly end of stream";
        EXPECT_EQ(*bytes, "");
        const auto line = bridge.wait_for_line(peer + " connection ");
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->ends_with(peer + " connection ended: too many connections (limit " + std::to_string(LIMIT) +
                                    ")"))
            << *line;
        EXPECT_FALSE(bridge.has_line(peer + " accepted"));
    };

    // Each upgraded: served, not merely in the backlog.
    std::deque<RawClient> open;
    for (int i = 0; i < LIMIT; ++i) open.emplace_back(bridge.port());
    {
        SCOPED_TRACE("one beyond the limit");
        expect_refused();
    }

    const auto freed = open.front().peer();
    open.pop_front();
    ASSERT_TRUE(bridge.wait_for_line(freed + " connection ended"));
    // Gone from the open connections, not only logged as ended.
    ASSERT_TRUE(eventually([&] { return scrape_metrics(metrics_port)["quellmarsh_connections_open"] == LIMIT - 1; }));
    open.emplace_back(bridge.port());
    ASSERT_TRUE(ok_reply(open.back().handshake(hello(server.login_port()))));
    open.back().send(masked(0x82, frame_of(server.login_port(), "let in")));
    const auto echo = open.back().next_frame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, frame_of(server.login_port(), "let in"));
    {
        SCOPED_TRACE("the freed place taken again");
        expect_refused();
    }

    // The refused count among the connections, though never served.
    expect_metrics_with_open(metrics_port, LIMIT,
                             {
                                 {"quellmarsh_connections_total", LIMIT + 3},
                                 {"quellmarsh_connections_refused_total{reason=\"limit\"}", 2},
                             });
}

// A flood beyond the limit: a burst of closing lines, then at most one
// summary a second with the count; the metrics count every one.
TEST(ConnectionLimit, AFloodOfRefusalsIsSummarised) {
    constexpr int REFUSED = 500;
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--max-connections", "1", "--metrics-listen", "127.0.0.1:0"}});
    const auto metrics_port = bridge.metrics_port();
    RawClient held(bridge.port());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < REFUSED; ++i) {
        const int fd = connect_tcp(bridge.port());
        EXPECT_EQ(read_to_end(fd), "");
        ::close(fd);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // After a quiet second the next refusal is written again, its summary first.
    std::this_thread::sleep_for(1100ms);
    const int last = connect_tcp(bridge.port());
    const auto last_peer = local_peer(last);
    EXPECT_EQ(read_to_end(last), "");
    ::close(last);
    ASSERT_TRUE(bridge.wait_for_line(last_peer + " connection ended: too many connections (limit 1)"));

    const std::string refused = " connection ended: too many connections (limit 1)";
    const std::string kind = "more refused connections: too many connections (limit 1)";
    const auto written = bridge.count_lines(refused);
    const auto summaries = bridge.count_lines(kind);
    std::printf("[   info   ] %d refused in %.2f s, then one more: %zu written, %zu summaries\n", REFUSED, took, written,
                summaries);
    EXPECT_EQ(written + refusals_held_back(bridge, "too many connections (limit 1)"), REFUSED + 1u);
    EXPECT_LE(written, 10 * (2 + static_cast<std::size_t>(took)));
    EXPECT_LE(summaries, 2 + static_cast<std::size_t>(took));
    EXPECT_EQ(bridge.count_lines(" accepted; upgrading to ws"), 1u) << "a refused connection is never accepted";
    EXPECT_EQ(scrape_metrics(metrics_port)["quellmarsh_connections_refused_total{reason=\"limit\"}"], REFUSED + 1);
}

// A place is free again once its connection has ended: of many connections,
// each opened only after the one before has its closing line, none is
// refused.
TEST(ConnectionLimit, APlaceIsFreeOnceItsConnectionHasEnded) {
    constexpr int CONNECTIONS = 2000;
    // Debug: the closing line of a client that sent nothing is a debug line.
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--max-connections", "1"},
                   .env = {{"QUELLMARSH_LOG", "debug"}}});
    int refused = 0;
    // On loopback the kernel may hand a client port out again while its last
    // use lingers: such a peer's closing line is its newest one, not the first.
    std::map<std::string, std::size_t> uses;
    for (int i = 0; i < CONNECTIONS; ++i) {
        const int fd = connect_tcp(bridge.port());
        const auto peer = local_peer(fd);
        ::close(fd);
        const std::string needle = peer + " connection ended";
        const std::size_t use = ++uses[peer];
        std::optional<std::string> line;
        if (use == 1) {
            line = bridge.wait_for_line(needle);
        } else if (eventually([&] { return bridge.count_lines(needle) == use; })) {
            const auto all = bridge.lines();
            line = *std::find_if(all.rbegin(), all.rend(),
                                 [&](const std::string& l) { return l.find(needle) != std::string::npos; });
        }
        ASSERT_TRUE(line) << "no closing line for " << peer << " (use " << use << ")";
        if (line->find("too many connections") != std::string::npos) ++refused;
    }
    EXPECT_EQ(refused, 0) << "of " << CONNECTIONS << ", each opened once the one before had ended";
}

}  // namespace
}  // namespace e2e
