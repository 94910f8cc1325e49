#include "output.hpp"
#include "phases.hpp"

#include <algorithm>

namespace loadgen {

void burst_phase(const Options& o, std::vector<Target>& targets) {
    const std::size_t n = targets.size();
    std::vector<TrafficResult> plain(n), burst(n);
    // The reference: the same connection's plain ping-pong, right before.
    in_turns(n, o.rounds, [&](std::size_t i) {
        const std::vector<std::uint32_t> one{targets[i].ids.front()};
        plain[i] += targets[i].client->traffic(one, 1, 64, 1, o.warmup, o.duration / o.rounds);
        burst[i] += targets[i].client->traffic(one, 1, 64, 3, o.warmup, o.duration / o.rounds);
    });
    const std::string phase = "burst 1x1 64 B (x3)";
    std::vector<double> ratio(n);
    for (std::size_t i = 0; i < n; ++i) ratio[i] = burst[i].last.us(0.99) / plain[i].last.us(0.99);
    Row stall = figure_row(phase + ": last-datagram p99 as a ratio to plain 1x1 p99", ratio, "%.2f×");
    stall.target = "≤ 3× (no delayed-ACK stall)";
    stall.verdict = verdict(ratio[0] <= 3);
    print(stall);
    const auto stalled = each(burst, [](const TrafficResult& r) {
        return static_cast<std::size_t>(std::count_if(r.last.ns.begin(), r.last.ns.end(),
                                                      [](std::uint32_t v) { return v >= 30 * NS_PER_MS; }));
    });
    std::vector<std::string> stalled_text;
    for (std::size_t i = 0; i < n; ++i)
        stalled_text.push_back(std::to_string(stalled[i]) + " of " + std::to_string(burst[i].last.ns.size()));
    print({phase + ": bursts stalled ≥ 30 ms", stalled_text, "", "", "0", verdict(stalled[0] == 0)});
    print(loss_row(phase, burst));
}

}  // namespace loadgen
