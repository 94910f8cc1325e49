// Load generator for quellmarsh-wsbridge.
//
// One thread drives every WebSocket client connection through epoll, speaking
// the client side of RFC 6455 (upgrade request, 101 and accept-digest check,
// masked frames, parsing of the server's frames) with the test kit's framing
// (tests/testkit). A second thread runs
// the UDP echo server that plays the game server. The bridge is a separate
// process; its CPU time and memory are read from /proc/<pid>. Every figure is
// a ratio or CPU time per unit of work, so it holds on a shared machine.
//
// It measures our bridge and, given one, a baseline bridge side by side,
// taking them in turns, with direct UDP as the floor where a figure has one.
// Output: markdown table rows
// "| figure | bridge | baseline | direct UDP | bridge÷baseline | target | verdict |"
// on stdout; progress on stderr. Every phase is bounded in time and count.
//
// The tls phase speaks TLS itself (OpenSSL, non-blocking over the same epoll)
// to the bridge serving wss:// and to nginx terminating TLS in front of a
// plain bridge, and writes its rows, with columns of their own, to a second
// table (--tls-table).
//
// With --sequential N or --round-trips N it is only the client of one count
// of bench/counted.sh, against a bridge run under strace or callgrind, and
// prints nothing but progress.

#include "common.hpp"
#include "echo_server.hpp"
#include "options.hpp"
#include "output.hpp"
#include "phases.hpp"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string_view>

namespace loadgen {
namespace {

// A port nobody listens on right now, for the bridge's --listen.
int print_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fail_errno("free port");
    std::printf("%u\n", ntohs(a.sin_port));
    ::close(fd);
    return 0;
}

// Returns how many descriptors this process may hold.
std::size_t raise_descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail_errno("setrlimit");
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace
}  // namespace loadgen

int main(int argc, char** argv) {
    using namespace loadgen;
    if (argc == 2 && std::string_view(argv[1]) == "--free-port") return print_free_port();
    Options o = parse_options(argc, argv);
    ::alarm(o.time_limit);  // whatever happens, the run ends by itself
    std::signal(SIGPIPE, SIG_IGN);
    if (!client_codec_self_check()) fail("self check of the WebSocket client code failed");
    if (o.sequential > 0) return sequential_run(o);
    if (o.round_trips > 0) return round_trip_run(o);
    const std::size_t target_count = o.baseline_pid > 0 ? 2 : 1;
    // One descriptor per idle connection here (one target at a time), the
    // traffic ones of every target and a few spare.
    const std::size_t fd_limit = raise_descriptor_limit();
    for (auto& n : o.idle) {
        if (n + o.conns * target_count + 64 > fd_limit) {
            std::fprintf(stderr, "loadgen: descriptor limit %zu: %zu idle connections capped\n", fd_limit, n);
            n = fd_limit - o.conns * target_count - 64;
        }
    }
    o.spike = std::min(o.spike, fd_limit - o.conns * target_count - 64);

    print({"machine: CPU per null system call (loadgen core)", {}, fmt("%.2f µs", null_syscall_us()), "", "", ""});

    EchoServer echo(o.echo_cpu);
    std::vector<Target> targets;
    const Processes bridge{.bridge = o.bridge_pid}, baseline{.bridge = o.baseline_pid};
    targets.push_back({"bridge", bridge, std::make_unique<Client>(o.bridge_port, echo.port(), bridge, echo), {}});
    if (target_count == 2)
        targets.push_back(
            {"baseline", baseline, std::make_unique<Client>(o.baseline_port, echo.port(), baseline, echo), {}});

    if (has_phase(o, "memory")) memory_phase(o, targets);
    if (has_phase(o, "spike")) spike_phase(o, targets);
    if (has_phase(o, "floor") && o.echo_cpu >= 0) same_core_floor(o, *targets[0].client, echo);

    const bool traffic = has_phase(o, "rt1") || has_phase(o, "rt64") || has_phase(o, "burst");
    if (traffic) {
        for (auto& t : targets) {
            const auto r = t.client->open(o.conns, o.handshake_window, 30.0, t.ids);
            if (r.opened != o.conns) fail("could not open the traffic connections to the " + t.name);
        }
    }
    if (has_phase(o, "rt1")) one_by_one_phase(o, targets);
    if (has_phase(o, "rt64")) many_phase(o, targets);
    if (has_phase(o, "burst")) burst_phase(o, targets);

    for (auto& t : targets) t.client->close_all(t.ids);

    if (has_phase(o, "tls")) {
        if (o.wss_pid > 0 && o.nginx_pid > 0 && o.upstream_pid > 0 && o.ws_pid > 0 && !o.ca_file.empty() &&
            !o.tls_table.empty())
            tls_phase(o, echo, fd_limit);
        else
            std::fprintf(stderr, "loadgen: the tls phase needs --wss-port/--wss-pid, --nginx-port/--nginx-pid, "
                                 "--upstream-pid, --ws-port/--ws-pid, --ca and --tls-table: left out\n");
    }
    echo.set_copies(1);
    return 0;
}
