#include "output.hpp"
#include "phases.hpp"

#include <cmath>
#include <cstdio>

namespace loadgen {

namespace {

// What a spike leaves behind: `count` connections opened, one round trip on
// each, all closed; then the target's RSS is read once a second for
// `wait_s` seconds. Run it on a fresh target: its RSS at rest is the reference.
struct Spike {
    std::size_t opened = 0, echoed = 0;
    long before = 0, peak = 0, after = 0;  // VmRSS, KiB
    long anon_before = 0, anon_after = 0;  // RssAnon (the heap; not the code), KiB
    double back_after_s = NAN;             // the first reading within 1.5× of before
};

constexpr double SPIKE_RETURN = 1.5;

Spike spike(Target& t, std::size_t count, std::size_t window, int wait_s) {
    Spike s;
    sleep_ms(300);
    const long fds0 = fd_count(t.processes);
    s.before = rss_kib(t.processes);
    s.anon_before = status_kib(t.processes.bridge, "RssAnon:");
    std::vector<std::uint32_t> ids;
    s.opened = t.client->open(count, window, 60.0, ids).opened;
    s.echoed = t.client->round_trip_each(ids, window, 30.0);
    s.peak = rss_kib(t.processes);
    t.client->close_all(ids);
    const std::uint64_t closed = now_ns();
    settle(t, fds0);
    for (int second = 1; second <= wait_s; ++second) {
        const std::uint64_t at = closed + static_cast<std::uint64_t>(second) * NS_PER_S;
        if (const std::uint64_t now = now_ns(); now < at) sleep_ms(static_cast<int>((at - now) / NS_PER_MS));
        s.after = rss_kib(t.processes);
        if (std::isnan(s.back_after_s) && static_cast<double>(s.after) <= SPIKE_RETURN * static_cast<double>(s.before))
            s.back_after_s = second;
    }
    s.anon_after = status_kib(t.processes.bridge, "RssAnon:");
    std::fprintf(stderr, "loadgen: %s spike of %zu: VmRSS %ld KiB before, %ld at peak, %ld %d s after\n",
                 t.name.c_str(), s.opened, s.before, s.peak, s.after, wait_s);
    return s;
}

}  // namespace

void spike_phase(const Options& o, std::vector<Target>& targets) {
    // One target at a time: each one's memory is read while the other idles.
    std::vector<Spike> s;
    for (auto& t : targets) s.push_back(spike(t, o.spike, o.handshake_window, o.spike_wait));
    const std::string phase = "spike " + std::to_string(o.spike);
    const auto mib = [](long kib) { return fmt("%.1f", static_cast<double>(kib) / 1024); };
    print({phase + ": opened / echoed once", each(s, [](const Spike& x) {
               return std::to_string(x.opened) + " / " + std::to_string(x.echoed);
           }),
           "", "", "all", verdict(s[0].opened == o.spike && s[0].echoed == o.spike)});
    print({phase + ": VmRSS before / at peak / " + std::to_string(o.spike_wait) + " s after closing",
           each(s, [&](const Spike& x) { return mib(x.before) + " / " + mib(x.peak) + " / " + mib(x.after) + " MiB"; }),
           "", "", "", ""});
    print({phase + ": RssAnon (heap, not code) before / " + std::to_string(o.spike_wait) + " s after closing",
           each(s, [&](const Spike& x) { return mib(x.anon_before) + " / " + mib(x.anon_after) + " MiB"; }), "", "",
           "", ""});
    const auto kept = each(s, [](const Spike& x) { return static_cast<double>(x.after) / static_cast<double>(x.before); });
    Row row = figure_row(phase + ": VmRSS " + std::to_string(o.spike_wait) + " s after closing over VmRSS before", kept,
                         "%.2f×");
    row.target = fmt("≤ %.1f×", SPIKE_RETURN);
    row.verdict = verdict(kept[0] <= SPIKE_RETURN);
    print(row);
    print(figure_row(phase + fmt(": seconds after closing until VmRSS ≤ %.1f× before", SPIKE_RETURN),
                     each(s, [](const Spike& x) { return x.back_after_s; }), "%.0f s"));
}

}  // namespace loadgen
