/*
 * Measures UDP round trips through the targets under two loads, one request at a time on one
 * connection and many at once on all of them, and prints the rows. Each phase keeps one
 * TrafficResult per target under the target's own index, adds short slices to it in turns, and
 * derives figures only once the slices are summed. The figures at index 0 are the ones held
 * against the limits, so the order of `targets` matters. The connections in each target's `ids`
 * must be open beforehand.
 */
#include "output.hpp"
#include "phases.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>

namespace loadgen {

void same_core_floor(const Options& o, Client& client, EchoServer& echo) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ::sched_getaffinity(0, sizeof(mine), &mine);
    // The lowest processor in the mask; an empty mask leaves `own` at CPU_SETSIZE, and the count
    // test below then returns.
    int own = 0;
    while (own < CPU_SETSIZE && !CPU_ISSET(own, &mine)) ++own;
    // The row means something only when this thread can run on exactly one processor and the echo
    // normally sits on another. The pin comes last in the condition, so the echo moves only after
    // both other tests have passed.
    if (own == o.echo_cpu || CPU_COUNT(&mine) != 1 || !echo.pin(own)) return;
    const auto same = client.direct_udp(64, o.warmup, o.duration);
    // Put the echo back before anything else is measured, or later figures would include two
    // threads sharing one processor.
    echo.pin(o.echo_cpu);
    print({"direct UDP 1x1 64 B, echo on the loadgen's core (no cross-core wake-up): p50 / p99 / p99.9", {},
           percentiles(same.last), "", "", ""});
}

void one_by_one_phase(const Options& o, std::vector<Target>& targets) {
    const std::size_t n = targets.size();
    // The slices of one target add up to o.duration: 10 s in 5 rounds gives 2 s a turn, with the
    // full warm-up passed each time.
    const double slice = o.duration / o.rounds;
    for (const std::size_t payload : {std::size_t{64}, std::size_t{1200}}) {
        std::vector<TrafficResult> r(n);
        TrafficResult direct;
        // The floor takes its turn among the bridges: the last slot is direct UDP.
        in_turns(n + 1, o.rounds, [&](std::size_t i) {
            if (i == n) {
                // Direct traffic needs no bridge, so the first target's client serves for it;
                // `targets` must not be empty.
                direct += targets[0].client->direct_udp(payload, o.warmup, slice);
                return;
            }
            const std::vector<std::uint32_t> one{targets[i].ids.front()};
            r[i] += targets[i].client->traffic(one, 1, payload, 1, o.warmup, slice);
        });
        // Limits are set for 64 B alone; the 1200 B rows carry no verdict.
        const bool main_size = payload == 64;
        const std::string phase = "1x1 " + std::to_string(payload) + " B";

        Row rate = figure_row(phase + ": round trips/s", each(r, round_trips_per_s), "%.0f");
        rate.direct = fmt("%.0f", round_trips_per_s(direct));
        print(rate);

        print({phase + ": latency p50 / p99 / p99.9",
               each(r, [](const TrafficResult& x) { return percentiles(x.last); }), percentiles(direct.last),
               "", "", ""});

        // Both floors come from the merged samples of all rounds. Without samples they are NaN,
        // which makes each comparison below false.
        const double floor50 = direct.last.us(0.5), floor99 = direct.last.us(0.99);
        const auto added = each(r, [&](const TrafficResult& x) { return x.last.us(0.5) - floor50; });
        Row p50 = figure_row(phase + ": p50 added over direct UDP p50", added, "%+.1f µs");
        p50.direct = fmt("%.1f µs", floor50);
        // With a floor of 20 µs, a p50 of 32 µs gives +12.0 and passes, while 36 µs gives +16.0
        // and does not.
        if (main_size) p50.target = "≤ +15 µs", p50.verdict = verdict(added[0] <= 15);
        print(p50);

        const auto over = each(r, [&](const TrafficResult& x) { return x.last.us(0.99) / floor99; });
        Row p99 = figure_row(phase + ": p99 as a ratio to direct UDP p99", over, "%.2f×");
        p99.direct = fmt("%.1f µs", floor99);
        if (main_size) p99.target = "≤ 2×", p99.verdict = verdict(over[0] <= 2);
        print(p99);

        print(figure_row(phase + ": bridge CPU per round trip", each(r, per_round_trip_us), "%.2f µs"));
        print(loss_row(phase, r, &direct));
    }
}

void many_phase(const Options& o, std::vector<Target>& targets) {
    const std::size_t n = targets.size();
    for (const std::size_t payload : {std::size_t{64}, std::size_t{1200}}) {
        std::vector<TrafficResult> r(n);
        // No extra slot here: direct UDP has no part in this load.
        in_turns(n, o.rounds, [&](std::size_t i) {
            r[i] += targets[i].client->traffic(targets[i].ids, o.inflight, payload, 1, o.warmup,
                                               o.duration / o.rounds);
        });
        const bool main_size = payload == 64;
        const std::string phase =
            std::to_string(o.conns) + "x" + std::to_string(o.inflight) + " " + std::to_string(payload) + " B";

        print(figure_row(phase + ": round trips/s", each(r, round_trips_per_s), "%.0f"));

        const auto cpu = each(r, per_round_trip_us);
        Row per_rt = figure_row(phase + ": bridge CPU per round trip", cpu, "%.2f µs");
        if (main_size) per_rt.target = "≤ 7 µs", per_rt.verdict = verdict(cpu[0] <= 7);
        print(per_rt);
        if (main_size) {
            Row rel = figure_row(phase + ": bridge CPU per round trip as a ratio to the baseline's", cpu, "%.2f µs");
            const double ratio = ratio_of(cpu);
            rel.target = "≤ 0.33×";
            // A NaN ratio would compare false and read as a missed limit, so it is reported as
            // "n/a".
            rel.verdict = std::isnan(ratio) ? "n/a" : verdict(ratio <= 0.33);
            print(rel);
        }

        print({phase + ": latency p50 / p99 / p99.9",
               each(r, [](const TrafficResult& x) { return percentiles(x.last); }), "", "", "", ""});

        // The loadgen is not the bottleneck while its thread has time to spare.
        print({phase + ": CPU share loadgen / echo / bridge",
               each(r, [](const TrafficResult& x) {
                   // CPU seconds over wall seconds, both summed over the rounds: 1.7 s in 2 s is
                   // 85%. The bridge's share counts all its threads and can exceed 100%.
                   return fmt("%.0f%%", 100 * x.w.self_cpu / x.w.wall) + " / " +
                          fmt("%.0f%%", 100 * x.w.echo_cpu / x.w.wall) + " / " +
                          fmt("%.0f%%", 100 * x.w.bridge_cpu / x.w.wall);
               }),
               "", "", "loadgen < 90%",
               verdict(std::all_of(r.begin(), r.end(), [](const TrafficResult& x) {
                   return x.w.self_cpu / x.w.wall < 0.9;
               }))});
        print(loss_row(phase, r));
    }
}

}  // namespace loadgen
