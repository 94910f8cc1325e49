/*
 * Opens far more connections to a bridge than it has descriptors for, holds them for three
 * seconds, and measures its log output, processor use and metrics answer meanwhile. Log and
 * processor figures are differences between a reading before the hold and one after it, so the
 * held sockets must stay open until the second reading. They are then closed together, and
 * honest_hello retries a valid hello to find how long the bridge takes to serve again.
 * BridgeProcess lives through the whole run, since each step needs its ports or its pid.
 */
#include "bridge_process.hpp"
#include "metrics_scrape.hpp"
#include "scenarios.hpp"
#include "ws_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

namespace hostile {

namespace {

// The DESCRIPTORS row name repeats this number as text, so the two change together.
constexpr rlim_t BRIDGE_DESCRIPTORS = 256;
// With 2000 tried and 256 descriptors, at least 1744 cannot be open in the bridge at the same
// moment.
constexpr int CONNECTIONS = 2000;
constexpr milliseconds CONNECT_BOUND{10'000};
// Also written out in the LINES row name.
constexpr milliseconds HOLD{3'000};
// The scrape starts 0.5 s into the hold and gives up after 2 s, so it is over by about 2.5 s,
// inside the 3 s hold.
constexpr milliseconds SCRAPE_AFTER{500};
constexpr milliseconds SCRAPE_TIMEOUT{2'000};
constexpr milliseconds HONEST_BOUND{30'000};

const std::string HELD = "1 held connections (established / tried)";
const std::string DESCRIPTORS = "1 bridge descriptors in use during the hold (limit 256)";
const std::string LINES = "1 log lines during the 3 s hold";
const std::string BYTES = "1 log bytes during the hold";
const std::string CPU = "1 bridge CPU during the hold (% of one core)";
const std::string RUNNABLE = "1 bridge on CPU or runnable during the hold (% of one core)";
const std::string SCRAPE = "1 metrics scrape during the hold";
const std::string HONEST = "1 honest hello, release to reply";

// Nonblocking connects, then a wait for all of them: the bridge accepts
// only some, the kernel completes the rest in its backlog.
std::vector<Fd> open_connections(std::uint16_t port, int count) {
    std::vector<Fd> held;
    // Runs parallel to held: waiting[i] polls the descriptor that held[i] owns, so entries are
    // added and removed in both together.
    std::vector<pollfd> waiting;
    const auto to = ipv4("127.0.0.1", port);
    for (int i = 0; i < count; ++i) {
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) fail_errno("socket for held connection " + std::to_string(i));
        // EINPROGRESS is the usual result of a nonblocking connect. Another error skips this
        // attempt, which still counts as tried in the report.
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
            continue;
        waiting.push_back({fd.get(), POLLOUT, 0});
        held.push_back(std::move(fd));
    }
    const auto deadline = Clock::now() + CONNECT_BOUND;
    std::vector<Fd> established;
    while (!waiting.empty() && Clock::now() < deadline) {
        // A connection whose handshake is unfinished when the wait ends stays in held, and is not
        // among those returned.
        if (::poll(waiting.data(), waiting.size(), static_cast<int>(left_until(deadline).count())) <= 0) break;
        for (std::size_t i = 0; i < waiting.size();) {
            if (waiting[i].revents == 0) {
                ++i;
                continue;
            }
            // Poll also wakes for a connection that failed; SO_ERROR tells the two apart, with 0
            // meaning connected.
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(waiting[i].fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error == 0) established.push_back(std::move(held[i]));
            // The last entry fills the gap and i stays put, because that entry has not been looked
            // at yet. With A, B, C and A finished, C moves to slot 0 and is checked next. Its
            // revents moves along with it.
            held[i] = std::move(held.back());
            held.pop_back();
            waiting[i] = waiting.back();
            waiting.pop_back();
        }
    }
    return established;
}

// seconds is set only on success; otherwise last_problem tells what the latest try met.
struct HonestResult {
    std::optional<double> seconds;
    std::string last_problem;
};

// Retries until a hello is answered with ok: the first tries may meet a
// bridge that has not yet caught up with the released descriptors.
HonestResult honest_hello(std::uint16_t port, Clock::time_point start, Clock::time_point deadline) {
    // Both sockets stay bound through all tries, so the ports named in the hello remain the
    // bench's own.
    const auto login = bind_udp("127.0.0.1", 0);
    const auto world = bind_udp("127.0.0.1", 0);
    const auto hello = hello_json("127.0.0.1", local_port(login.get()), local_port(world.get()));
    HonestResult result;
    while (Clock::now() < deadline) {
        try {
            WsClient client(port, left_until(deadline));
            client.send_text(hello, left_until(deadline));
            const auto reply = client.read_reply(left_until(deadline));
            if (reply && reply->find("\"ok\":true") != std::string::npos) {
                // Counted from the release and not from this try, so failed tries and the pauses
                // between them are included.
                result.seconds = seconds_since(start);
                return result;
            }
            result.last_problem = reply ? *reply : client.ended() ? "closed with no reply" : "no reply";
        } catch (const BenchError& e) {
            result.last_problem = e.what();
        }
        // Without the pause, a connect that fails at once would make this a busy loop.
        sleep_for(milliseconds(20));
    }
    return result;
}

}  // namespace

const std::vector<std::string> DESCRIPTOR_EXHAUSTION_ROWS = {HELD, DESCRIPTORS, LINES,  BYTES,
                                                          CPU,  RUNNABLE,    SCRAPE, HONEST};

void descriptor_exhaustion(const Setting& setting, Report& report) {
    BridgeOptions options;
    options.binary = setting.binary;
    options.metrics = true;
    options.descriptor_limit = BRIDGE_DESCRIPTORS;
    options.netns_path = setting.netns_path;
    options.log_copy = setting.log_copy("descriptors");
    BridgeProcess bridge(options);

    auto held = open_connections(bridge.port(), CONNECTIONS);
    report.set(HELD, std::to_string(held.size()) + " / " + std::to_string(CONNECTIONS));

    const auto log_before = bridge.log().stats();
    const double cpu_before = process_cpu_seconds(bridge.pid());
    const double runnable_before = process_runnable_seconds(bridge.pid());
    const auto hold_start = Clock::now();
    sleep_for(SCRAPE_AFTER);
    // Read while the connections are held; after held.clear() the number would say nothing about
    // the limit.
    const long descriptors = open_descriptors(bridge.pid());
    const auto scrape = scrape_metrics(bridge.metrics_port(), SCRAPE_TIMEOUT);
    // Sleeps to a point fixed at the start of the hold, so the time the scrape took is not added
    // to it.
    std::this_thread::sleep_until(hold_start + HOLD);
    const double cpu_after = process_cpu_seconds(bridge.pid());
    const double runnable_after = process_runnable_seconds(bridge.pid());
    // The measured length is the divisor below, since a sleep can overrun: 1.5 s of processor time
    // over 3.0 s gives 50 %.
    const double held_seconds = seconds_since(hold_start);
    const auto log_after = bridge.log().stats();

    report.set(DESCRIPTORS, std::to_string(descriptors));
    report.set(LINES, std::to_string(log_after.lines - log_before.lines));
    report.set(BYTES, std::to_string(log_after.bytes - log_before.bytes));
    char cpu[32];
    std::snprintf(cpu, sizeof cpu, "%.0f %%", (cpu_after - cpu_before) / held_seconds * 100);
    report.set(CPU, cpu);
    std::snprintf(cpu, sizeof cpu, "%.0f %%", (runnable_after - runnable_before) / held_seconds * 100);
    report.set(RUNNABLE, cpu);
    // A failed scrape is a result too, and its reason becomes the cell.
    report.set(SCRAPE, scrape.body ? "answered in " + duration_text(scrape.seconds) : scrape.failure);

    // Closes all held connections; the clock for the honest hello starts only after the last one.
    held.clear();
    const auto released = Clock::now();
    const auto honest = honest_hello(bridge.port(), released, released + HONEST_BOUND);
    report.set(HONEST, honest.seconds
                           ? duration_text(*honest.seconds)
                           : "> " + duration_text(HONEST_BOUND.count() / 1e3) + " (" + honest.last_problem + ")");
    // Comes last so that it replaces whatever the retries reported: with the process gone, their
    // last problem would hide the cause.
    if (!bridge.running()) report.set(HONEST, "the bridge exited");
}

}  // namespace hostile
