// SIGTERM and SIGINT stop the bridge gracefully: the listener closes, every
// open connection is told (a close with 1001 once upgraded, else the TCP
// connection closed) and ends at once, and the process exits 0 once they
// have all ended, within the grace period. What can hold a connection past
// its close is a host lookup in progress, which nothing interrupts, or a
// client that has yet to read what the bridge holds for it: the grace
// period bounds that wait, and a second signal cuts it short.
#include "chromium.hpp"
#include "raw_client.hpp"
#include "test_certificate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string GOING_AWAY_LINE = " connection ended: going away";

std::string shutting_down_line(std::size_t open) {
    return "] shutting down: " + std::to_string(open) + " open connections";
}

// Where in the bridge's log the first line containing `needle` is; npos if none.
std::size_t line_index(const Bridge& bridge, const std::string& needle) {
    const auto lines = bridge.lines();
    const auto found = std::find_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) { return line.find(needle) != std::string::npos; });
    return found == lines.end() ? std::string::npos : static_cast<std::size_t>(found - lines.begin());
}

// What an upgraded client receives up to the end of the stream: exactly one
// close with 1001, and the stream then ends in order.
void expect_close_with_1001_then_end(RawClient& client) {
    std::vector<ServerFrame> frames;
    while (auto frame = client.next_frame()) frames.push_back(*frame);
    EXPECT_TRUE(client.sees_end_of_stream());
    ASSERT_EQ(frames.size(), 1u) << "frames before the end of stream";
    EXPECT_EQ(frames[0].opcode, 0x8);
    EXPECT_EQ(frames[0].payload, close_payload(1001));
}

struct Phase {
    const char* name;
    bool upgraded;  // the WebSocket upgrade done
    bool relaying;  // the handshake and one echoed datagram too
};

const Phase PHASES[] = {
    {"before the upgrade", false, false},
    {"after the upgrade, before the handshake", true, false},
    {"relaying", true, true},
};

// A client whose connection the bridge has brought to `phase`.
class PhaseClient {
public:
    PhaseClient(const Phase& phase, Bridge& bridge, const UdpServer& server) : phase_(phase) {
        if (!phase.upgraded) {
            fd_ = connect_tcp(bridge.port());
            peer_ = "[127.0.0.1:" + std::to_string(local_port(fd_)) + "]";
            // In the bridge's hands, not the listener's backlog.
            EXPECT_TRUE(bridge.wait_for_line(peer_ + " accepted; upgrading to ws"));
            return;
        }
        ws_.emplace(bridge.port());
        peer_ = ws_->peer();
        if (!phase.relaying) return;
        const auto reply = ws_->handshake(hello(server.login_port()));
        EXPECT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
        ws_->send(masked(0x82, frame_of(server.login_port(), "echo")));
        const auto echo = ws_->next_frame();
        EXPECT_TRUE(echo && echo->payload == frame_of(server.login_port(), "echo"));
    }
    ~PhaseClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    PhaseClient(const PhaseClient&) = delete;
    PhaseClient& operator=(const PhaseClient&) = delete;

    const Phase& phase() const { return phase_; }
    const std::string& peer() const { return peer_; }

    void expect_told_of_the_stop() {
        if (ws_) return expect_close_with_1001_then_end(*ws_);
        const auto bytes = read_to_end(fd_);
        ASSERT_TRUE(bytes) << "no orderly end of stream";
        EXPECT_EQ(*bytes, "");
    }

private:
    const Phase& phase_;
    int fd_ = -1;
    std::optional<RawClient> ws_;
    std::string peer_;
};

TEST(GracefulStop, EndsConnectionsInEveryPhaseAndExitsZero) {
    const auto grace = 30s;
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--shutdown-grace", std::to_string(grace.count())}});
    UdpServer server;
    server.start_echo();
    // Two of each, so that every worker of a two-core machine has some.
    std::deque<PhaseClient> clients;
    for (int round = 0; round < 2; ++round)
        for (const auto& phase : PHASES) clients.emplace_back(phase, bridge, server);

    const auto signalled = Clock::now();
    bridge.signal(SIGTERM);
    const auto shutting_down = bridge.wait_for_line(shutting_down_line(clients.size()));
    ASSERT_TRUE(shutting_down) << "no line with " << clients.size() << " open connections";
    EXPECT_TRUE(shutting_down->ends_with(shutting_down_line(clients.size())));
    EXPECT_NE(shutting_down->find(" INFO "), std::string::npos) << *shutting_down;

    for (auto& client : clients) {
        SCOPED_TRACE(std::string(client.phase().name) + " " + client.peer());
        client.expect_told_of_the_stop();
        const auto closing = bridge.wait_for_line(client.peer() + GOING_AWAY_LINE);
        ASSERT_TRUE(closing);
        EXPECT_TRUE(closing->ends_with(client.peer() + GOING_AWAY_LINE)) << *closing;
        EXPECT_LT(line_index(bridge, shutting_down_line(clients.size())),
                  line_index(bridge, client.peer() + GOING_AWAY_LINE));
    }

    // Nothing holds these connections once they are closed: the bridge exits
    // as soon as they have ended, long before the grace period is over.
    const auto status = bridge.wait_exit(grace);
    const auto took = Clock::now() - signalled;
    ASSERT_TRUE(status) << "still running after the grace period";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(took, 5s);
}

// Bytes waiting in the receive queue of the UDP socket bound to `port`.
std::size_t udp_receive_queue(std::uint16_t port) {
    std::ifstream table("/proc/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    const auto suffix = fmt::format(":{:04X}", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (local.ends_with(suffix)) return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return 0;
}

// A client that reads nothing while its game server sends, until the bridge
// holds datagrams it could not send: the bridge then stops taking them, and
// they wait in its UDP socket's queue. Large datagrams, so that what the
// bridge holds is more than the little room the kernel may make meanwhile.
class StalledClient {
public:
    static constexpr std::size_t PAYLOAD = 4000;

    StalledClient(Bridge& bridge, UdpServer& server, bool tls = false)
        : client_(bridge.port(), RawClient::Approach{.tls = tls}) {
        EXPECT_NE(client_.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
        client_.send(masked(0x82, frame_of(server.login_port(), "where")));
        const auto first = server.receive(0);
        if (!first) return;
        int sent = 0;
        while (!held_ && sent < 100000) {
            for (int i = 0; i < 200; ++i, ++sent)
                server.send(0, fmt::format("{:08}", sent) + std::string(PAYLOAD - 8, 'd'), first->source_port);
            // Held, not merely slow: the queue stays as it is while nothing is sent.
            std::this_thread::sleep_for(50ms);
            const auto queued = udp_receive_queue(first->source_port);
            std::this_thread::sleep_for(150ms);
            held_ = queued > 0 && udp_receive_queue(first->source_port) == queued;
        }
    }

    bool held() const { return held_; }
    std::string peer() const { return client_.peer(); }

    // Reads to the end: datagrams whole and in order, then one close with 1001.
    void expect_datagrams_then_going_away() {
        int received = 0, last = -1;
        std::optional<ServerFrame> close;
        while (auto frame = client_.next_frame()) {
            if (close) {
                ADD_FAILURE() << "a frame after the close";
                break;
            }
            if (frame->opcode == 0x8) {
                close = frame;
                continue;
            }
            ASSERT_EQ(frame->opcode, 0x2);
            ASSERT_EQ(frame->payload.size(), 2 + PAYLOAD);
            const int seq = std::stoi(frame->payload.substr(2, 8));
            ASSERT_GT(seq, last) << "out of order or repeated";
            last = seq;
            ++received;
        }
        EXPECT_TRUE(client_.sees_end_of_stream());
        ASSERT_TRUE(close) << "no close after " << received << " datagrams";
        EXPECT_EQ(close->payload, close_payload(1001));
        EXPECT_GT(received, 0);
    }

private:
    RawClient client_;
    bool held_ = false;
};

// Clients that have fallen behind on their datagrams when the stop comes:
// what the bridge holds for them still reaches them, with the close behind
// it, once they read again within the grace period. Three of them, since
// the kernel may on occasion find room for the lot at the last moment. Over
// wss too, where what is held may be a record the socket took only part of.
class GracefulStopBehind : public ::testing::TestWithParam<bool> {};

TEST_P(GracefulStopBehind, ClientsBehindOnTheirDatagramsGetThemAndThenTheClose) {
    const bool tls = GetParam();
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--shutdown-grace", "30"};
    if (tls) {
        const auto tls_options = deploy::tls_args(deploy::shared_test_certificate());
        args.insert(args.end(), tls_options.begin(), tls_options.end());
    }
    Bridge bridge({.args = args});
    UdpServer server;
    std::deque<StalledClient> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(bridge, server, tls);
        ASSERT_TRUE(clients.back().held()) << "the bridge kept up with every datagram";
    }
    bridge.signal(SIGTERM);
    ASSERT_TRUE(bridge.wait_for_line(shutting_down_line(clients.size())));
    for (auto& client : clients) {
        SCOPED_TRACE(client.peer());
        client.expect_datagrams_then_going_away();
    }
    EXPECT_EQ(bridge.wait_exit(), 0);
    for (auto& client : clients) EXPECT_TRUE(bridge.has_line(client.peer() + GOING_AWAY_LINE)) << client.peer();
}

INSTANTIATE_TEST_SUITE_P(Transports, GracefulStopBehind, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(GracefulStop, IdleBridgeStopsOnSigint) {
    Bridge bridge;
    bridge.signal(SIGINT);
    EXPECT_EQ(bridge.wait_exit(), 0);
    EXPECT_TRUE(bridge.has_line(shutting_down_line(0)));
}

// Every worker has a listener of its own, and the stop closes them all
// before its line: a client still connecting then is refused, never served.
TEST(GracefulStop, NoConnectionIsAcceptedAfterTheStopLine) {
    Bridge bridge;
    std::atomic<bool> refused = false;
    std::atomic<int> failure = 0;
    std::vector<int> held;
    std::thread connecting([&] {
        const auto give_up = Clock::now() + 10s;
        // Paced, so that the stop comes long before the test's own descriptors run out.
        while (held.size() < 800 && Clock::now() < give_up) {
            std::this_thread::sleep_for(1ms);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(bridge.port());
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
                failure = errno;
                ::close(fd);
                // A SYN that met a listener as it closed is reset rather than refused: not served either.
                refused = failure == ECONNREFUSED || failure == ECONNRESET;
                return;
            }
            held.push_back(fd);
        }
    });
    ASSERT_TRUE(bridge.wait_for_line(" accepted; upgrading to ws"));
    bridge.signal(SIGTERM);
    connecting.join();
    EXPECT_TRUE(refused) << "still connecting after " << held.size() << " clients ("
                         << std::strerror(failure) << ")";
    EXPECT_EQ(bridge.wait_exit(), 0);
    for (const int fd : held) ::close(fd);

    const auto stop_line = line_index(bridge, "] shutting down: ");
    ASSERT_NE(stop_line, std::string::npos);
    const auto lines = bridge.lines();
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(" accepted; upgrading to ws") == std::string::npos) continue;
        ++accepted;
        EXPECT_LT(i, stop_line) << lines[i];
    }
    // Each one the stop counted, and ended.
    EXPECT_TRUE(bridge.has_line(shutting_down_line(accepted)));
    EXPECT_EQ(bridge.count_lines(GOING_AWAY_LINE), accepted);
}

// A connection after its upgrade whose handshake waits for a host lookup.
std::unique_ptr<RawClient> client_held_by_lookup(Bridge& bridge) {
    auto client = std::make_unique<RawClient>(bridge.port());
    client->send(masked(0x81, hello(9000, std::nullopt, "held.invalid")));
    EXPECT_TRUE(eventually([&] { return HeldLookups::one_is_waiting(bridge.pid()); }))
        << "no thread of the bridge waits in the hosts file's open";
    return client;
}

TEST(GracefulStop, GracePeriodBoundsAConnectionHeldByAHostLookup) {
    const auto grace = 3s;
    HeldLookups lookups;
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--shutdown-grace", std::to_string(grace.count())},
                   .overlays = lookups.overlays()});
    const auto client = client_held_by_lookup(bridge);
    const auto peer = client->peer();

    const auto signalled = Clock::now();
    bridge.signal(SIGTERM);
    ASSERT_TRUE(bridge.wait_for_line(shutting_down_line(1)));
    // Told at once, though its connection cannot end before the lookup does.
    expect_close_with_1001_then_end(*client);
    EXPECT_FALSE(bridge.has_line(peer + GOING_AWAY_LINE));

    // The listener is closed while the bridge waits.
    EXPECT_EQ(connect_error(bridge.port()), ECONNREFUSED);
    ASSERT_FALSE(bridge.wait_exit(0ms)) << "the bridge did not wait for the held connection";

    const auto status = bridge.wait_exit(grace + 10s);
    const auto took = Clock::now() - signalled;
    ASSERT_TRUE(status) << "still running long after the grace period";
    EXPECT_EQ(*status, 0);
    EXPECT_GE(took, grace);
    EXPECT_LT(took, grace + 5s);
    EXPECT_TRUE(bridge.has_line(peer + GOING_AWAY_LINE));
}

TEST(GracefulStop, SecondSignalEndsTheProcessAtOnce) {
    HeldLookups lookups;
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--shutdown-grace", "600"}, .overlays = lookups.overlays()});
    const auto client = client_held_by_lookup(bridge);

    bridge.signal(SIGTERM);
    ASSERT_TRUE(bridge.wait_for_line(shutting_down_line(1)));
    expect_close_with_1001_then_end(*client);
    ASSERT_FALSE(bridge.wait_exit(200ms)) << "nothing held the bridge: the second signal would prove nothing";

    bridge.signal(SIGINT);
    const auto status = bridge.wait_exit(5s);
    ASSERT_TRUE(status) << "the second signal did not end the bridge";
    EXPECT_EQ(*status, 128 + SIGINT);
    EXPECT_TRUE(bridge.has_line("second signal: exiting at once"));
}

// A lookup that never returns, its connection long gone, holds up no exit:
// the stop finds no connection open and the process ends at once.
TEST(GracefulStop, ALookupStillBlockedHoldsUpNoExit) {
    HeldLookups lookups;
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--shutdown-grace", "600"}, .overlays = lookups.overlays()});
    auto client = client_held_by_lookup(bridge);
    const auto peer = client->peer();
    client.reset();
    ASSERT_TRUE(bridge.wait_for_line(peer + " connection ended: ws closed during host lookup"));
    ASSERT_TRUE(HeldLookups::one_is_waiting(bridge.pid()));

    bridge.signal(SIGTERM);
    const auto status = bridge.wait_exit(5s);
    ASSERT_TRUE(status) << "the exit waited for the lookup";
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(bridge.has_line(shutting_down_line(0)));
}

// A browser tells a restart from a crash: code 1001 and a clean close.
TEST(GracefulStop, BrowserSeesGoingAwayAndACleanClose) {
    ASSERT_EQ(::access(CHROMIUM, X_OK), 0)
        << CHROMIUM << " is missing: scripts/setup.sh installs the Debian package chromium";
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--shutdown-grace", "30"}});
    UdpServer server;
    SilentPort silent;

    const std::string url = std::string("file://") + QM_E2E_DIR + "/browser/going_away_page.html" +
                            "#bridge=" + std::to_string(bridge.port()) +
                            "&login=" + std::to_string(server.login_port()) +
                            "&world=" + std::to_string(server.world_port()) +
                            "&hold=" + std::to_string(silent.port());
    PageResult run;
    std::thread browser([&] { run = run_page(url); });
    // Relaying once its frame has come through; the page then waits for the stop.
    const auto datagram = server.receive(0, CHROMIUM_TIMEOUT);
    if (datagram) bridge.signal(SIGTERM);
    browser.join();
    ASSERT_TRUE(datagram) << "the page's frame never arrived\n" << run.describe();
    EXPECT_EQ(datagram->data, "stop");
    ASSERT_TRUE(run.status) << run.describe();
    EXPECT_TRUE(run.passed()) << run.describe();
    EXPECT_EQ(bridge.wait_exit(), 0);
    const auto routing = bridge.wait_for_line("] routing to 127.0.0.1");
    ASSERT_TRUE(routing);
    const auto peer_end = routing->find("] routing to") + 1;
    const auto peer_start = routing->rfind('[', peer_end);
    const auto peer = routing->substr(peer_start, peer_end - peer_start);
    EXPECT_TRUE(bridge.has_line(peer + GOING_AWAY_LINE)) << peer;
}

// ------------------------------------------------------------ a rolling update's stop
// With --drain-delay the bridge keeps accepting and serving for that long
// after the signal, so that a balancer's endpoints catch up before the
// listener closes; with --close-spread the closes go out evenly over that
// long, and the grace period counts from its end.

// A client relaying through the bridge, its echo seen.
std::unique_ptr<RawClient> relaying_client(Bridge& bridge, const UdpServer& server) {
    auto client = std::make_unique<RawClient>(bridge.port());
    EXPECT_NE(client->handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
    client->send(masked(0x82, frame_of(server.login_port(), "echo")));
    const auto echo = client->next_frame();
    EXPECT_TRUE(echo && echo->payload == frame_of(server.login_port(), "echo"));
    return client;
}

const std::string DRAINING_LINE = "] stopping: accepting for 1 s more while balancers take the bridge out";

TEST(StopSequence, DrainDelayKeepsAcceptingThenClosesTheListener) {
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--drain-delay", "1", "--shutdown-grace", "30"}});
    UdpServer server;
    server.start_echo();
    const auto before = relaying_client(bridge, server);

    const auto signalled = Clock::now();
    bridge.signal(SIGTERM);
    ASSERT_TRUE(bridge.wait_for_line(DRAINING_LINE));
    std::this_thread::sleep_for(500ms - (Clock::now() - signalled));
    // Half-way through the drain: a new player is still served, and the one
    // already there is not told to go yet.
    const auto during = relaying_client(bridge, server);
    before->send(masked(0x82, frame_of(server.login_port(), "still here")));
    const auto echo = before->next_frame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, frame_of(server.login_port(), "still here"));
    EXPECT_FALSE(bridge.has_line("] shutting down: "));

    const auto shutting_down = bridge.wait_for_line(shutting_down_line(2));
    ASSERT_TRUE(shutting_down) << "the stop did not count both clients";
    EXPECT_GE(Clock::now() - signalled, 1s);
    EXPECT_EQ(connect_error(bridge.port()), ECONNREFUSED);
    expect_close_with_1001_then_end(*before);
    expect_close_with_1001_then_end(*during);
    EXPECT_EQ(bridge.wait_exit(), 0);
    EXPECT_LT(line_index(bridge, DRAINING_LINE), line_index(bridge, shutting_down_line(2)));
}

TEST(StopSequence, SecondSignalDuringTheDrainEndsTheProcessAtOnce) {
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--drain-delay", "600"}});
    bridge.signal(SIGTERM);
    ASSERT_TRUE(bridge.wait_for_line("] stopping: accepting for 600 s more"));
    // Still draining: a client is accepted.
    EXPECT_EQ(connect_error(bridge.port()), 0);
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait_exit(5s), 128 + SIGTERM);
    EXPECT_FALSE(bridge.has_line("] shutting down: "));
}

TEST(StopSequence, CloseSpreadSendsTheClosesOverItsLength) {
    constexpr std::size_t CLIENTS = 50;
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--workers", "2", "--close-spread", "1", "--shutdown-grace", "30"}});
    UdpServer server;
    server.start_echo();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < CLIENTS; ++i) clients.push_back(relaying_client(bridge, server));

    // Two workers, so that each spreads a good share of them.
    // Each client waits for its close on a thread of its own, so that the
    // time a frame is read is the time it arrived.
    std::vector<std::optional<ServerFrame>> closes(CLIENTS);
    // Not vector<bool>: its elements share words, which the readers would race on.
    std::vector<char> ended(CLIENTS, 0);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < CLIENTS; ++i)
        readers.emplace_back([&, i] {
            closes[i] = clients[i]->next_frame(20s);
            ended[i] = closes[i] && !clients[i]->next_frame(5s) && clients[i]->sees_end_of_stream();
        });
    std::this_thread::sleep_for(200ms);
    const auto signalled = Clock::now();
    bridge.signal(SIGTERM);
    for (auto& reader : readers) reader.join();

    std::vector<Clock::time_point> arrivals;
    for (std::size_t i = 0; i < CLIENTS; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(closes[i]) << "no close";
        EXPECT_EQ(closes[i]->opcode, 0x8);
        EXPECT_EQ(closes[i]->payload, close_payload(1001));
        EXPECT_TRUE(ended[i]) << "the stream did not end after the close";
        arrivals.push_back(closes[i]->received);
    }
    const auto [first, last] = std::minmax_element(arrivals.begin(), arrivals.end());
    EXPECT_GT(*first, signalled) << "a close before the stop";
    EXPECT_GE(*last - *first, 500ms) << "the closes came together";
    EXPECT_LT(*last - signalled, 5s);
    EXPECT_EQ(bridge.wait_exit(), 0);
    EXPECT_EQ(bridge.count_lines(GOING_AWAY_LINE), CLIENTS);
}

// The last close of a spread goes out at its end, and gets the whole grace
// from there: a connection that cannot end holds the exit for both.
TEST(StopSequence, GracePeriodCountsFromTheEndOfTheSpread) {
    HeldLookups lookups;
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--close-spread", "2", "--shutdown-grace", "1"},
                   .overlays = lookups.overlays()});
    const auto held = client_held_by_lookup(bridge);
    UdpServer server;
    server.start_echo();
    const auto relaying = relaying_client(bridge, server);

    const auto signalled = Clock::now();
    bridge.signal(SIGTERM);
    ASSERT_TRUE(bridge.wait_for_line(shutting_down_line(2)));
    expect_close_with_1001_then_end(*held);
    expect_close_with_1001_then_end(*relaying);
    const auto status = bridge.wait_exit(15s);
    const auto took = Clock::now() - signalled;
    ASSERT_TRUE(status) << "still running long after the spread and the grace";
    EXPECT_EQ(*status, 0);
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 8s);
}

}  // namespace
}  // namespace e2e
