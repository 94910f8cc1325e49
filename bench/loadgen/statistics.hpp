// What a phase measures: CPU and wall time between two snapshots, latency
// samples and their percentiles, and the counts of a traffic run.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace loadgen {

// bridge_cpu is the whole target's: with a front (nginx), front_cpu is its part of it.
struct Snapshot {
    std::uint64_t wall_ns;
    double bridge_cpu;
    double front_cpu;
    double self_cpu;
    double echo_cpu;
};

struct Window {
    double wall = 0, bridge_cpu = 0, front_cpu = 0, self_cpu = 0, echo_cpu = 0;
    static Window between(const Snapshot& a, const Snapshot& b) {
        return {static_cast<double>(b.wall_ns - a.wall_ns) / 1e9, b.bridge_cpu - a.bridge_cpu,
                b.front_cpu - a.front_cpu, b.self_cpu - a.self_cpu, b.echo_cpu - a.echo_cpu};
    }
    Window& operator+=(const Window& o) {
        wall += o.wall, bridge_cpu += o.bridge_cpu, front_cpu += o.front_cpu, self_cpu += o.self_cpu,
            echo_cpu += o.echo_cpu;
        return *this;
    }
};

struct Latencies {
    std::vector<std::uint32_t> ns;
    void add(std::uint64_t v) {
        if (ns.size() < MAX_SAMPLES) ns.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)));
    }
    void finish() { std::sort(ns.begin(), ns.end()); }
    double us(double q) const {
        if (ns.empty()) return NAN;
        const auto i = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1));
        return ns[i] / 1e3;
    }
    static constexpr std::size_t MAX_SAMPLES = 8'000'000;
};

struct TrafficResult {
    Window w;
    std::uint64_t round_trips = 0;
    std::uint64_t lost = 0, late = 0, bad = 0;
    Latencies last;   // request sent -> last datagram of its answer received
    Latencies first;  // request sent -> first datagram received (bursts only)

    // Rounds of one figure taken in turns with the other targets add up.
    TrafficResult& operator+=(const TrafficResult& o) {
        w += o.w;
        round_trips += o.round_trips, lost += o.lost, late += o.late, bad += o.bad;
        last.ns.insert(last.ns.end(), o.last.ns.begin(), o.last.ns.end());
        first.ns.insert(first.ns.end(), o.first.ns.begin(), o.first.ns.end());
        last.finish();
        first.finish();
        return *this;
    }
};

struct OpenResult {
    Window w;
    std::size_t opened = 0, failed = 0;
};

}  // namespace loadgen
