/*
 * Measures what open but idle connections cost each target in memory, descriptors and handshake
 * CPU. idle_steps() reads a target at rest, opens connections in growing steps on top of the
 * earlier ones, and divides the growth since rest by the number open. memory_phase() does this for
 * one target after another, then prints their steps side by side.
 */
#include "output.hpp"
#include "phases.hpp"

#include <algorithm>
#include <cstdio>

namespace loadgen {

// Gives up without a word after 100 polls of 50 ms, about 5 s.
void settle(const Target& t, long at_rest) {
    for (int i = 0; i < 100 && fd_count(t.processes) > at_rest; ++i) sleep_ms(50);
}

// The counts are totals, not increments: {1000, 9000} opens 1000 and then 8000 more if none
// failed. The running totals live in s, and each step stores a copy.
std::vector<IdleStep> idle_steps(const std::vector<std::size_t>& counts, std::size_t window, Target& t) {
    std::vector<std::uint32_t> ids;
    sleep_ms(300);
    // Every later figure is a growth over these readings, so they must come before the first
    // open().
    const long rss0 = rss_kib(t.processes);
    const long front_rss0 = front_rss_kib(t.processes);
    const long fds0 = fd_count(t.processes);
    std::fprintf(stderr, "loadgen: %s at rest: VmRSS %ld KiB, %ld descriptors\n", t.name.c_str(), rss0, fds0);
    std::vector<IdleStep> steps;
    IdleStep s;
    for (const std::size_t requested : counts) {
        // Keeps the unsigned difference below from wrapping. It compares with what was opened:
        // after 990 of 1000, a second 1000 would open the 10 still wanting.
        if (requested <= s.opened) continue;
        const std::size_t from = ids.size();
        const auto r = t.client->open(requested - s.opened, window, 60.0, ids);
        s.requested = requested;
        s.opened += r.opened;
        s.failed += r.failed;
        s.opening += r.w;
        // Only this step's connections; the earlier ones had their round trip in their own step.
        const std::vector<std::uint32_t> fresh(ids.begin() + static_cast<std::ptrdiff_t>(from), ids.end());
        s.echoed += t.client->round_trip_each(fresh, window, 30.0);
        sleep_ms(300);  // idle
        const long rss = rss_kib(t.processes);
        const long front_rss = front_rss_kib(t.processes);
        const long fds = fd_count(t.processes);
        std::fprintf(stderr, "loadgen: %s with %zu idle connections: VmRSS %ld KiB, %ld descriptors, %zu failed\n",
                     t.name.c_str(), s.opened, rss, fds, s.failed);
        // None open: no figure (NAN), not an infinite one.
        const double n = s.opened > 0 ? static_cast<double>(s.opened) : NAN;
        // For example, growing from 5000 to 35000 KiB with 9000 open gives 30000 / 9000 = 3.33 KiB
        // each.
        s.rss_per_conn = static_cast<double>(rss - rss0) / n;
        s.fds_per_conn = static_cast<double>(fds - fds0) / n;
        // Without a front the figure stays NAN, its default.
        if (t.processes.front > 0) s.front_rss_per_conn = static_cast<double>(front_rss - front_rss0) / n;
        steps.push_back(s);
    }
    t.client->close_all(ids);
    // Let the bridge finish its closes before anything else is measured.
    settle(t, fds0);
    return steps;
}

void memory_phase(const Options& o, std::vector<Target>& targets) {
    // One target at a time: each one's memory is read while the other idles.
    std::vector<std::vector<IdleStep>> steps;
    for (auto& t : targets) steps.push_back(idle_steps(o.idle, o.handshake_window, t));
    // Targets may differ in their number of steps, as skipping depends on how many connections
    // opened; only steps that both ends of the list have are printed.
    const std::size_t count = std::min(steps[0].size(), steps.back().size());
    for (std::size_t k = 0; k < count; ++k) {
        const auto step = each(steps, [&](const std::vector<IdleStep>& s) { return s[k]; });
        const std::string phase = "idle " + std::to_string(step[0].requested);
        const bool last = k + 1 == count;
        // Takes in every target, so a failure on the baseline fails the row too.
        const bool all_open = std::all_of(step.begin(), step.end(), [](const IdleStep& s) {
            return s.failed == 0 && s.echoed == s.opened;
        });
        print({phase + ": opened / failed / echoed once",
               each(step, [](const IdleStep& s) {
                   return std::to_string(s.opened) + " / " + std::to_string(s.failed) + " / " + std::to_string(s.echoed);
               }),
               "", "", "0 failed, each echoed", verdict(all_open)});

        const auto hs_us = each(step, [](const IdleStep& s) {
            return s.opening.bridge_cpu / static_cast<double>(s.opened) * 1e6;
        });
        Row cpu = figure_row(phase + ": bridge CPU per handshake while opening", hs_us, "%.1f µs");
        // Only the last step is held to a limit, and only the first target's figure is judged.
        if (last) cpu.target = "≤ 40 µs", cpu.verdict = verdict(hs_us[0] <= 40);
        print(cpu);

        print(figure_row(phase + ": handshakes/s while opening", each(step, [](const IdleStep& s) {
                             return static_cast<double>(s.opened) / s.opening.wall;
                         }), "%.0f"));

        // With none open the figure is NAN, and since NAN <= 4 is false, the last step's verdict
        // is then a FAIL.
        const auto rss = each(step, [](const IdleStep& s) { return s.rss_per_conn; });
        Row mem = figure_row(phase + ": RSS per connection, idle after one round trip", rss, "%.2f KiB");
        if (last) mem.target = "≤ 4 KiB", mem.verdict = verdict(rss[0] <= 4);
        print(mem);

        print(figure_row(phase + ": descriptors per connection", each(step, [](const IdleStep& s) {
                             return s.fds_per_conn;
                         }), "%.2f"));
    }
}

}  // namespace loadgen
