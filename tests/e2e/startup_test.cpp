// The binary's start-up: listening line, start-up failures, accept loop.
#include "harness.hpp"
#include "tool.hpp"

#include "app/processor_count.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <thread>

namespace e2e {
namespace {

// regex_match tests the whole line, so the final .* has to take in the message. The two spaces
// after INFO are part of the format, and a timestamp with fractions of a second or a numeric zone
// would not match.
const std::regex LINE_FORMAT(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  quellmarsh_wsbridge::bridge\] .*)");

TEST(Startup, ListeningLineShowsAssignedPortAndSignedOffset) {
    struct Case {
        std::vector<std::string> args;
        std::string address_prefix;
        std::string offset;
    };
    // Both spellings, "--listen value" and "--listen=value", are tried. The first and last cases
    // leave the offset out, which makes +1 the default; zero has to appear as +0, not as a bare 0.
    const Case cases[] = {
        {{"--listen", "127.0.0.1:0"}, "ws://127.0.0.1:", "+1"},
        {{"--listen=127.0.0.1:0", "--default-world-port-offset=0"}, "ws://127.0.0.1:", "+0"},
        {{"--listen", "127.0.0.1:0", "--default-world-port-offset=-2"}, "ws://127.0.0.1:", "-2"},
        {{"--listen", "[::1]:0"}, "ws://[::1]:", "+1"},
    };
    for (const auto& c : cases) {
        Bridge bridge({.args = c.args});
        // The first line of output is taken, so nothing may be logged ahead of the listening line.
        const auto line = bridge.lines().front();
        EXPECT_TRUE(std::regex_match(line, LINE_FORMAT)) << line;
        // Port 0 was asked for, so the line has to show the port the system assigned.
        EXPECT_NE(bridge.port(), 0);
        const std::string expected = c.address_prefix + std::to_string(bridge.port()) +
                                     "  (per-connection routing; default world-port offset = " + c.offset + ")";
        EXPECT_NE(line.find("] listening on " + expected), std::string::npos) << line;
    }
}

TEST(Startup, WarnFilterHidesListeningLineButServes) {
    // The port is fixed because the line that would tell an assigned one is filtered out. It has
    // to be free on the machine that runs the test. Waiting for the listening line is switched
    // off, as that line never comes.
    Bridge bridge({.args = {"--listen", "127.0.0.1:47311"}, .env = {{"QUELLMARSH_LOG", "warn"}},
                   .wait_for_listening = false});
    // Serving without having said so: a client completes the WebSocket upgrade.
    std::optional<WsClient> client;
    // A constructor that throws leaves the optional empty, so the loop tries again. A hundred
    // pauses of 20 ms allow about two seconds for the bridge to come up.
    for (int i = 0; i < 100 && !client; ++i) {
        try {
            client.emplace(47311);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_TRUE(client.has_value());
    // Checked only after a client got through, when the bridge is past the point where it would
    // have logged the line.
    EXPECT_TRUE(bridge.lines().empty());
}

TEST(Startup, PortInUseGivesBindReportAndStatusOne) {
    Bridge first;
    // `first` lives to the end of the test and holds its port, so the second process cannot bind
    // it.
    const std::string listen = "127.0.0.1:" + std::to_string(first.port());
    const auto result = run_bridge_command({"--listen", listen});
    EXPECT_EQ(result.status, 1);
    // 98 is EADDRINUSE on Linux, which ties the expected text to that platform.
    EXPECT_EQ(result.err, "Error: bind " + listen + "\n\nCaused by:\n    Address already in use (os error 98)\n");
}

TEST(Startup, MetricsPortInUseGivesBindReportBeforeAnyListeningLine) {
    Bridge first;
    // The occupied port is a WebSocket listener's; for the bind to fail it only matters that it is
    // taken.
    const std::string metrics = "127.0.0.1:" + std::to_string(first.port());
    const auto result = run_bridge_command({"--listen", "127.0.0.1:0", "--metrics-listen", metrics});
    EXPECT_EQ(result.status, 1);
    // All of err is compared, so a line logged there before the report would fail the test too.
    EXPECT_EQ(result.err, "Error: bind metrics " + metrics + "\n\nCaused by:\n    Address already in use (os error 98)\n");
}

TEST(Startup, BadListenValueGivesReportAndStatusOne) {
    // A host name is refused even though it could be resolved, and so is a port without an
    // address: the value must be a literal address with its port.
    for (const std::string value : {"localhost:8080", "8080", ""}) {
        const auto result = run_bridge_command({"--listen=" + value});
        EXPECT_EQ(result.status, 1) << value;
        EXPECT_EQ(result.err, "Error: invalid --listen value: " + value + "\n\nCaused by:\n    invalid socket address syntax\n");
    }
}

TEST(Startup, HelpAndVersionOnStdout) {
    const auto version = run_bridge_command({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quellmarsh-wsbridge 0.1.0\n");
    const auto help = run_bridge_command({"-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: quellmarsh-wsbridge [OPTIONS]"), std::string::npos);
    // An unknown option ends with status 2, unlike the status 1 of a --listen value that is not an
    // address.
    const auto bad = run_bridge_command({"--bogus"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("error: unexpected argument '--bogus' found"), std::string::npos);
}

// The options for public exposure and hostile load, as the binary meets them.
// The parser's unit tables carry the many ways a value is wrong; this is the
// path from a refused command line to the process's status and stderr.
TEST(Startup, MalformedSafetyOptionsGiveUsageErrorAndStatusTwo) {
    // Judged once the whole line is read, whichever comes first.
    const auto result = run_bridge_command({"--idle-timeout", "2", "--ping-interval", "5"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "error: invalid value '2' for '--idle-timeout <SECONDS>': must be greater than --ping-interval (5)\n"
              "\nUsage: quellmarsh-wsbridge [OPTIONS]\n\nFor more information, try '--help'.\n");
    // Like --listen, a literal socket address checked once the command line is read.
    const auto metrics = run_bridge_command({"--metrics-listen", "localhost:9100"});
    EXPECT_EQ(metrics.status, 1);
    EXPECT_EQ(metrics.err,
              "Error: invalid --metrics-listen value: localhost:9100\n\n"
              "Caused by:\n    invalid socket address syntax\n");

    const auto help = run_bridge_command({"--help"});
    for (const char* option : {"--allow-target <TARGET>", "--allow-origin <ORIGIN>",
                               "--metrics-listen <METRICS_LISTEN>", "--max-buffered-input <BYTES>",
                               "--shutdown-grace <SECONDS>", "--handshake-timeout <SECONDS>", "--ping-interval <SECONDS>",
                               "--idle-timeout <SECONDS>", "--max-connections <N>"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

TEST(Startup, ClientThatConnectsAndClosesLeavesBridgeServing) {
    // The closing line of a client that sent nothing is a debug line.
    Bridge bridge({.env = {{"QUELLMARSH_LOG", "debug"}}});
    for (int i = 0; i < 3; ++i) {
        asio::io_context context;
        tcp::socket socket(context);
        socket.connect({asio::ip::address_v4::loopback(), bridge.port()});
        const auto peer = "[127.0.0.1:" + std::to_string(socket.local_endpoint().port()) + "]";
        socket.close();
        EXPECT_TRUE(bridge.wait_for_line(peer + " connection ended: " + peer + " websocket handshake"));
    }
    WsClient client(bridge.port());
    EXPECT_TRUE(bridge.wait_for_line("[127.0.0.1:" + std::to_string(client.local_port()) + "] accepted; upgrading to ws"));
}

// ------------------------------------------------------------ workers and descriptors

// What each report of descriptors running out ends with, for `workers`
// under a limit of `limit`.
std::string needs(std::uint64_t workers, std::uint64_t limit) {
    return "Too many open files (os error 24); " + std::to_string(workers) + " workers need " +
           std::to_string(4 * workers) +
           " descriptors (4 each: an epoll, an eventfd and a timerfd for its event loop, and its listener), the "
           "main thread 5 more and the standard streams 3; the open-file limit is " +
           std::to_string(limit) + " (--workers sets how many)";
}

struct Ending {
    std::optional<int> status;
    std::string err;
};

Ending start_under_limit(std::uint64_t workers, std::uint64_t limit, const std::string& listen = "127.0.0.1:0") {
    Bridge bridge({.args = {"--listen", listen, "--workers", std::to_string(workers)},
                   .wait_for_listening = false,
                   .nofile_limit = limit});
    Ending ending{bridge.wait_exit(), {}};
    // A needle no line holds: the wait ends with the bridge's standard error.
    bridge.wait_for_line("\x01");
    for (const auto& line : bridge.lines()) ending.err += line + "\n";
    return ending;
}

// Descriptors run out while the workers or the main thread's event loop are
// built: the process exits 101 with one line that says where, what the
// workers need and the limit; never an abort, whichever step it is.
TEST(StartupDescriptors, TooFewForTheRuntimeExit101WithWhatTheWorkersNeed) {
    const struct {
        std::uint64_t workers, limit;
        std::string step;
    } cases[] = {
        // The loader's one descriptor at a time fits; the first eventfd's epoll does not.
        {4, 4, "the event loop of worker 1 of 4"},
        // Three for each worker built before; the third's eventfd is the 10th.
        {4, 9, "the event loop of worker 3 of 4"},
        {64, 100, "the event loop of worker 33 of 64"},
        // The workers' twelve fit; the main loop's epoll does not.
        {4, 16, "the main thread's event loop"},
        // Its loop fits; the signal pipe's second end does not.
        {4, 19, "the main thread's event loop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step + ", limit " + std::to_string(c.limit));
        const auto ending = start_under_limit(c.workers, c.limit);
        EXPECT_EQ(ending.status, 101);
        EXPECT_EQ(ending.err, "Failed building the Runtime: " + c.step + ": " + needs(c.workers, c.limit) + "\n");
    }
}

// The runtime fits, a listener does not: the bind's report and status 1,
// naming the socket and what the workers need.
TEST(StartupDescriptors, TooFewForTheListenersExit1NamingTheListener) {
    const std::string fixed = "127.0.0.1:" + std::to_string(deploy::free_port());
    const struct {
        std::uint64_t workers, limit;
        std::string listen, socket;
    } cases[] = {
        {4, startup_descriptors(4) - 2, "127.0.0.1:0", "the listener of worker 3 of 4"},
        {64, startup_descriptors(64) - 1, "127.0.0.1:0", "the listener of worker 64 of 64"},
        // A port given, shared by several workers, is first probed for anyone else holding it.
        {4, startup_descriptors(4) - 4, fixed, "the probe of the port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.socket);
        const auto ending = start_under_limit(c.workers, c.limit, c.listen);
        EXPECT_EQ(ending.status, 1);
        EXPECT_EQ(ending.err, "Error: bind " + c.listen + "\n\nCaused by:\n    0: " + c.socket + "\n    1: " +
                                  needs(c.workers, c.limit) + "\n");
    }
}

// A cap on connections that the open-file limit cannot hold is said at
// start-up, once, and the bridge serves all the same.
TEST(StartupDescriptors, ALimitBelowWhatTheConnectionCapNeedsIsWarnedOf) {
    // Two per connection, four per worker, five for the main thread, three standard streams.
    constexpr std::uint64_t NEEDED = 2 * 100 + 2 * 4 + 5 + 3;
    const struct {
        std::string max_connections;
        std::uint64_t limit;
        bool warned;
    } cases[] = {
        {"100", NEEDED - 1, true},
        {"100", NEEDED, false},
        {"0", 64, false},  // no cap: nothing to hold
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("--max-connections " + c.max_connections + ", limit " + std::to_string(c.limit));
        Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--workers", "2", "--max-connections", c.max_connections},
                       .nofile_limit = c.limit});
        std::size_t warnings = 0;
        for (const auto& line : bridge.lines())
            if (line.find(" WARN ") != std::string::npos) {
                ++warnings;
                EXPECT_NE(line.find("the open-file limit " + std::to_string(c.limit) + " is below the " +
                                    std::to_string(NEEDED) + " descriptors that --max-connections 100 needs"),
                          std::string::npos)
                    << line;
            }
        EXPECT_EQ(warnings, c.warned ? 1u : 0u);
        EXPECT_EQ(connect_error(bridge.port()), 0);
    }
}

// An address that is not up yet when the bridge starts (an interface that
// boot has not configured) is bound all the same and served once it is up.
TEST(Startup, AListenAddressNotUpYetIsServedOnceItComesUp) {
    LoopbackNetwork network;
    const std::string address = "192.0.2.10";
    const std::uint16_t port = 8080;
    Bridge bridge({.args = {"--listen", address + ":" + std::to_string(port)}, .netns = network.netns()});
    EXPECT_EQ(bridge.port(), port);

    auto connects = [&] {
        bool connected = false;
        in_netns(network.netns(), [&] {
            asio::io_context context;
            tcp::socket socket(context);
            boost::system::error_code ec;
            socket.connect({asio::ip::make_address_v4(address), port}, ec);
            connected = !ec;
        });
        return connected;
    };
    EXPECT_FALSE(connects()) << address << " answered before it was configured";
    const auto added =
        deploy::run_tool({"/usr/bin/nsenter", "--net=" + network.netns(), "/usr/sbin/ip", "address", "add", address + "/32", "dev", "lo"});
    ASSERT_TRUE(added.ok()) << added.err;
    EXPECT_TRUE(connects());
    EXPECT_TRUE(bridge.wait_for_line("accepted; upgrading to ws"));
}

// The listening sockets of a bridge without a metrics listener and without
// connections: one per worker. (Its threads are no measure: a sanitizer's
// runtime adds its own.)
std::size_t listeners_of(pid_t pid) {
    std::size_t sockets = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(fd.path(), ec).string().starts_with("socket:")) ++sockets;
    }
    return sockets;
}

// As many workers as asked, more than the machine has too, and each serves.
TEST(StartupWorkers, WorkersOptionGivesThatManyWorkers) {
    for (const std::size_t workers : {1, 3, 64}) {
        Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--workers", std::to_string(workers)}});
        EXPECT_EQ(listeners_of(bridge.pid()), workers);
        WsClient client(bridge.port());
    }
}

// Without --workers, or with 0, a worker for each processor the bridge may
// run on: under an affinity of one processor, one, whatever the machine has.
TEST(StartupWorkers, DefaultFollowsTheAffinityNotTheMachine) {
    cpu_set_t own;
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &own)) {
            CPU_SET(cpu, &one);
            break;
        }
    // The child inherits the affinity of the thread that forks it.
    std::thread([&] {
        ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
        for (const auto& args : {std::vector<std::string>{"--listen", "127.0.0.1:0"},
                                 std::vector<std::string>{"--listen", "127.0.0.1:0", "--workers", "0"}}) {
            Bridge bridge({.args = args});
            EXPECT_EQ(listeners_of(bridge.pid()), 1u);
        }
    }).join();
}


std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.close();
    return out.good();
}

// A CPU quota of two processors gives two workers where the affinity allows
// more. The quota is set on a v1 CPU group of the test's own, which the
// thread that starts the bridge joins alone (v1 moves single threads), so
// that the bridge is born in it.
TEST(StartupWorkers, DefaultFollowsTheCgroupCpuQuota) {
    std::optional<std::string> group_dir;
    for (const auto& mount : qm::cpu_cgroup_mounts(file_text("/proc/self/mountinfo"))) {
        const auto own = qm::cgroup_path(file_text("/proc/self/cgroup"), mount.unified);
        if (mount.unified || mount.root != "/" || !own) continue;
        const std::string parent = mount.point + (*own == "/" ? "" : *own);
        if (::access((parent + "/tasks").c_str(), W_OK) == 0) group_dir = parent + "/qm-quota-" + std::to_string(::getpid());
        break;
    }
    if (!group_dir) GTEST_SKIP() << "no cgroup v1 CPU hierarchy this test may make a group in";
    const std::string parent_tasks = std::filesystem::path(*group_dir).parent_path() / "tasks";
    ASSERT_TRUE(std::filesystem::create_directory(*group_dir)) << *group_dir;
    const bool quota_set = write_text(*group_dir + "/cpu.cfs_period_us", "100000") &&
                           write_text(*group_dir + "/cpu.cfs_quota_us", "200000");
    cpu_set_t own;
    ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
    const std::size_t expected = std::min<std::size_t>(2, static_cast<std::size_t>(CPU_COUNT(&own)));
    std::size_t seen = 0;
    if (quota_set)
        std::thread([&] {
            const auto tid = std::to_string(::gettid());
            if (!write_text(*group_dir + "/tasks", tid)) return;
            {
                Bridge bridge({.args = {"--listen", "127.0.0.1:0"}});
                seen = listeners_of(bridge.pid());
            }
            write_text(parent_tasks, tid);
        }).join();
    // The bridge has gone with its Bridge; its group must be empty to go.
    std::error_code ec;
    std::filesystem::remove(*group_dir, ec);
    ASSERT_TRUE(quota_set) << "could not set the quota of " << *group_dir;
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace e2e
