/*
 * Measures what each transport costs the bridge by reading the bridge process's memory and CPU
 * time from outside while clients in the same namespace hold sessions or relay ticks to an echo
 * server. For each transport, measure_one starts a bridge, warms it up with one session, takes
 * memory around a batch of idle sessions, then CPU time around the round trips. Every figure is a
 * difference of two readings, so the order of opening, settling and reading decides what it
 * contains.
 */
#include "loopback_costs.hpp"

#include "ticks.hpp"

#include "../hostile/support.hpp"
#include "../loadgen/echo_server.hpp"
#include "../loadgen/proc_readings.hpp"

#include "testkit/netns.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>

namespace loss {

// NaN when no round trip completed, so that it can't pass for a cost of zero. 2 CPU seconds over
// 40'000 round trips give 50 us.
double LoopbackCosts::cpu_us_per_round_trip() const {
    return round_trips == 0 ? NAN : bridge_cpu_seconds * 1e6 / static_cast<double>(round_trips);
}

double LoopbackCosts::rss_kib_per_idle_session() const {
    return idle_sessions == 0 ? NAN : static_cast<double>(idle_rss_delta_bytes) / 1024.0 / idle_sessions;
}

namespace {

constexpr std::chrono::milliseconds ECHO_WAIT{2000};
// Memory settles (the workers' buffers given back) before it is read.
constexpr std::chrono::milliseconds SETTLE{1000};

std::vector<std::unique_ptr<TickLink>> open_sessions(const LoopbackOptions& options, Transport transport,
                                                     const Bridge& bridge, std::uint16_t server_port, unsigned n) {
    std::vector<std::unique_ptr<TickLink>> links;
    links.reserve(n);
    // A socket stays in the network namespace it was created in, so the links go on working after
    // this callback returns.
    testkit::in_network_namespace(options.netns, [&] {
        for (unsigned i = 0; i < n; ++i) links.push_back(connect_client(transport, "127.0.0.1", bridge, server_port));
    });
    return links;
}

// One round trip at a time on each link until the shared count or the time
// runs out; a round trip whose echo does not come ends that link's share.
std::uint64_t relay_round_trips(std::vector<std::unique_ptr<TickLink>>& links, std::uint64_t count,
                                std::chrono::seconds limit) {
    std::atomic<std::uint64_t> claimed{0}, done{0};
    const auto deadline = hostile::Clock::now() + limit;
    std::vector<std::thread> threads;
    for (auto& link : links) {
        threads.emplace_back([&, l = link.get()] {
            std::array<unsigned char, TICK_BYTES> tick{};
            for (std::uint64_t seq = 0; hostile::Clock::now() < deadline; ++seq) {
                // A trip is claimed before it is sent, so the threads together start at most
                // `count`. The counter itself runs past `count` as each thread finds nothing left,
                // which is why `done` is the result.
                if (claimed.fetch_add(1) >= count) break;
                write_stamp(tick, {seq, now_ns()});
                l->send(tick);
                for (;;) {
                    const auto back = l->receive(ECHO_WAIT);
                    if (!back) return;
                    const auto stamp = read_stamp(*back);
                    // An echo with another number is passed over, and the wait for the right one
                    // starts afresh.
                    if (stamp && stamp->seq == seq) break;
                }
                done.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    return done.load();
}

LoopbackCosts measure_one(const LoopbackOptions& options, Transport transport) {
    LoopbackCosts costs;
    costs.transport = transport;
    const std::string log =
        options.bridge_log_dir.empty() ? "" : options.bridge_log_dir + "/loopback-" + std::string(transport_name(transport)) + ".log";
    const Bridge bridge(options.binary, options.netns, "127.0.0.1", {transport}, options.bridge_args, log);
    std::optional<loadgen::EchoServer> echo;
    testkit::in_network_namespace(options.netns, [&] { echo.emplace(-1); });

    // One session opened and closed first: what the first one alone costs
    // (worker buffers, the TLS context) is not any session's.
    open_sessions(options, transport, bridge, echo->port(), 1).clear();
    hostile::sleep_for(SETTLE);
    // Signed, because the bridge may hold less memory at the second reading than at this one.
    const auto rss_before = static_cast<std::int64_t>(hostile::resident_bytes(bridge.pid()));
    {
        // The second reading must come inside this block, while the sessions are open; the end of
        // the block closes them.
        auto idle = open_sessions(options, transport, bridge, echo->port(), options.idle_sessions);
        hostile::sleep_for(SETTLE);
        costs.idle_rss_delta_bytes = static_cast<std::int64_t>(hostile::resident_bytes(bridge.pid())) - rss_before;
        costs.idle_sessions = options.idle_sessions;
    }
    // Their ends are the bridge's work too, but not the round trips'.
    hostile::sleep_for(SETTLE);

    auto links = open_sessions(options, transport, bridge, echo->port(), options.sessions);
    // Read once the sessions are open, so their handshakes are left out; they close only after the
    // second reading.
    const double cpu_before = loadgen::process_cpu_seconds(bridge.pid());
    costs.round_trips = relay_round_trips(links, options.round_trips, options.time_limit);
    costs.bridge_cpu_seconds = loadgen::process_cpu_seconds(bridge.pid()) - cpu_before;
    return costs;
}

}  // namespace

// A transport that throws becomes an entry with just its name and error, and the next one still
// runs.
std::vector<LoopbackCosts> measure_loopback(const LoopbackOptions& options) {
    std::vector<LoopbackCosts> all;
    for (const Transport t : options.transports) {
        try {
            all.push_back(measure_one(options, t));
        } catch (const std::exception& e) {
            LoopbackCosts failed;
            failed.transport = t;
            failed.error = e.what();
            all.push_back(std::move(failed));
        }
    }
    return all;
}

}  // namespace loss
