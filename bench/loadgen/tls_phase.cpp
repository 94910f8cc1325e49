/*
 * Compares three targets and writes the rows to the file o.tls_table: a bridge that speaks TLS
 * itself (A), nginx in front of a bridge (B), and a bridge on plain ws. The helpers rely on that
 * order, with A at index 0, B at 1 and ws at 2, and the limits are set on A, mostly relative to B.
 * tls_phase builds the targets, then measures idle connections, handshakes and traffic. The
 * traffic connections are opened only after the first two, and tls_traffic takes them from each
 * target's `ids`.
 */
#include "output.hpp"
#include "phases.hpp"
#include "tls_client.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace loadgen {

namespace {

// The second table: | figure | bridge wss (A) | nginx + bridge (B) | bridge ws | A ÷ B | target | verdict |.
// `v` holds A, B and ws; the ratio is A over B.
Row tls_row(std::string figure, const std::vector<double>& v, const char* format) {
    Row r = figure_row(std::move(figure), v, format);
    // The third value leaves the measured cells and goes to the direct column; `v` must hold three
    // values, since v[2] is read unchecked.
    r.measured.resize(2);
    r.direct = fmt(format, v[2]);
    return r;
}

// B's figure split into nginx's part and the bridge's.
std::string split_text(double front, double total, const char* format) {
    // The bridge's part is what remains: 30 in total with 12 for nginx leaves 18.
    return "nginx " + fmt(format, front) + " + bridge " + fmt(format, total - front);
}

// Lists the workers as they are at the call, for instance "nginx master 0, worker 1; bridge 1". A
// target without a front gets the bridge part alone.
std::string placement_text(const Processes& p) {
    std::string text;
    if (p.front > 0) {
        text = "nginx master " + affinity_text(p.front);
        for (const pid_t worker : children_of(p.front)) text += ", worker " + affinity_text(worker);
        text += "; ";
    }
    return text + "bridge " + affinity_text(p.bridge);
}

void tls_idle(const Options& o, std::vector<Target>& t, std::size_t count, FILE* out) {
    std::vector<IdleStep> step;
    // One count goes in, so the one step is at(0). The targets are loaded one after another, not
    // in turns.
    for (auto& target : t) step.push_back(idle_steps({count}, o.handshake_window, target).at(0));
    const std::string phase = "idle " + std::to_string(count);
    // Covers all three targets, so a failed connection on plain ws also fails the verdicts that
    // use it.
    const bool all_open = std::all_of(step.begin(), step.end(), [](const IdleStep& s) {
        return s.failed == 0 && s.echoed == s.opened;
    });
    const auto opened = each(step, [](const IdleStep& s) {
        return std::to_string(s.opened) + " / " + std::to_string(s.failed) + " / " + std::to_string(s.echoed);
    });
    print({phase + ": opened / failed / echoed once", {opened[0], opened[1]}, opened[2], "", "0 failed, each echoed",
           verdict(all_open)}, out);

    const auto rss = each(step, [](const IdleStep& s) { return s.rss_per_conn; });
    Row mem = tls_row(phase + ": RSS per connection, idle after one round trip (B: all processes)", rss, "%.2f KiB");
    mem.target = "≤ 0.5× and ≤ 12 KiB";
    // Both bounds must hold: 10 KiB against 24 passes at 0.42×, while 13 against 40 fails despite
    // its 0.33×.
    mem.verdict = verdict(all_open && ratio_of(rss) <= 0.5 && rss[0] <= 12);
    print(mem, out);
    print({phase + ": B's RSS per connection, split", {"", split_text(step[1].front_rss_per_conn, rss[1], "%.2f KiB")},
           "", "", "", ""}, out);
    print(tls_row(phase + ": descriptors per connection (B: all processes)",
                  each(step, [](const IdleStep& s) { return s.fds_per_conn; }), "%.2f"), out);
}

// Connections opened and closed again, in rounds taken in turns; the CPU
// counted is that of the opening alone: TCP accept, the TLS handshake (A,
// B), the upgrade and the hello with its reply.
void tls_handshakes(const Options& o, std::vector<Target>& t, FILE* out) {
    // Integer division, so the total can fall short: 1000 in 3 rounds opens 333 a round, 999 in
    // all. At least one is opened in each round.
    const std::size_t per_round = std::max<std::size_t>(1, o.tls_handshakes / static_cast<std::size_t>(o.rounds));
    std::vector<OpenResult> r(t.size());
    in_turns(t.size(), o.rounds, [&](std::size_t i) {
        // Must be read before anything is opened: settle gets it after the closing as the target's
        // count at rest.
        const long at_rest = fd_count(t[i].processes);
        std::vector<std::uint32_t> ids;
        const auto got = t[i].client->open(per_round, o.handshake_window, 30.0, ids);
        // This window was complete when open returned, so closing and settling below add nothing
        // to it.
        r[i].w += got.w;
        r[i].opened += got.opened;
        r[i].failed += got.failed;
        t[i].client->close_all(ids);
        settle(t[i], at_rest);
    });
    const std::string phase = "handshake";
    const auto per_connection = [](const OpenResult& x, double cpu) {
        // 0.5 s of CPU over 1000 opened connections is 500 µs each; with none opened the figure is
        // NaN. Failed attempts use CPU too but are not in the divisor, which is why the verdict
        // also asks for none failed.
        return x.opened > 0 ? cpu / static_cast<double>(x.opened) * 1e6 : NAN;
    };
    const auto cpu = each(r, [&](const OpenResult& x) { return per_connection(x, x.w.bridge_cpu); });
    Row row = tls_row(phase + ": CPU per connection, TLS 1.3 full handshake + upgrade + hello (ws: upgrade + hello)",
                      cpu, "%.1f µs");
    const bool none_failed = r[0].failed == 0 && r[1].failed == 0 && r[2].failed == 0;
    row.target = "≤ 1.0×";
    row.verdict = verdict(none_failed && ratio_of(cpu) <= 1.0);
    print(row, out);
    print({phase + ": B's CPU per connection, split",
           {"", split_text(per_connection(r[1], r[1].w.front_cpu), cpu[1], "%.1f µs")}, "", "",
           "", ""}, out);
    print(tls_row(phase + ": connections opened/s",
                  each(r, [](const OpenResult& x) { return static_cast<double>(x.opened) / x.w.wall; }), "%.0f"),
          out);
    const auto counts = each(t, [](const Target& x) {
        return std::to_string(x.client->tls_handshakes()) + " / " + std::to_string(x.client->tls_resumed());
    });
    // A resumed handshake skips the certificate work and would make the CPU figure look cheaper.
    // Plain ws has no handshake to check.
    const bool fresh = t[0].client->tls_resumed() == 0 && t[1].client->tls_resumed() == 0;
    print({"TLS handshakes so far / of them resumed; connections failed here",
           {counts[0] + "; " + std::to_string(r[0].failed), counts[1] + "; " + std::to_string(r[1].failed)},
           std::to_string(r[2].failed), "", "0 resumed, 0 failed", verdict(fresh && none_failed)}, out);
}

// Runs the many-connection load, then the single one, each with its own results. Needs `ids`
// filled for every target, as front() is taken from it.
void tls_traffic(const Options& o, std::vector<Target>& t, FILE* out) {
    const std::size_t n = t.size();
    const double slice = o.duration / o.rounds;
    {
        std::vector<TrafficResult> r(n);
        in_turns(n, o.rounds, [&](std::size_t i) {
            r[i] += t[i].client->traffic(t[i].ids, o.inflight, 64, 1, o.warmup, slice);
        });
        const std::string phase = std::to_string(o.conns) + "x" + std::to_string(o.inflight) + " 64 B";
        print(tls_row(phase + ": round trips/s", each(r, round_trips_per_s), "%.0f"), out);
        const auto cpu = each(r, per_round_trip_us);
        Row row = tls_row(phase + ": CPU per round trip (B: nginx + bridge)", cpu, "%.2f µs");
        row.target = "≤ 0.5×";
        // The CPU is divided by completed round trips, so losses would distort the ratio; both of
        // its sides must be lossless.
        row.verdict = verdict(lossless(r[0]) && lossless(r[1]) && ratio_of(cpu) <= 0.5);
        print(row, out);
        print({phase + ": B's CPU per round trip, split",
               {"", split_text(r[1].round_trips > 0 ? r[1].w.front_cpu / static_cast<double>(r[1].round_trips) * 1e6 : NAN,
                               cpu[1], "%.2f µs")},
               "", "", "", ""}, out);
        const auto shares = each(r, [](const TrafficResult& x) {
            return fmt("%.0f%%", 100 * x.w.self_cpu / x.w.wall) + " / " + fmt("%.0f%%", 100 * x.w.echo_cpu / x.w.wall) +
                   " / " + fmt("%.0f%%", 100 * x.w.bridge_cpu / x.w.wall);
        });
        print({phase + ": CPU share loadgen / echo / target", {shares[0], shares[1]}, shares[2], "", "loadgen < 90%",
               verdict(std::all_of(r.begin(), r.end(), [](const TrafficResult& x) {
                   return x.w.self_cpu / x.w.wall < 0.9;
               }))}, out);
        Row loss = loss_row(phase, r);
        // Copy the ws cell before the resize drops it.
        loss.direct = loss.measured[2];
        loss.measured.resize(2);
        print(loss, out);
    }
    {
        std::vector<TrafficResult> r(n);
        in_turns(n, o.rounds, [&](std::size_t i) {
            // Just the first connection carries traffic; the others stay open and idle.
            const std::vector<std::uint32_t> one{t[i].ids.front()};
            r[i] += t[i].client->traffic(one, 1, 64, 1, o.warmup, slice);
        });
        const std::string phase = "1x1 64 B";
        const auto lat = each(r, [](const TrafficResult& x) { return percentiles(x.last); });
        print({phase + ": latency p50 / p99 / p99.9", {lat[0], lat[1]}, lat[2], "", "", ""}, out);
        // Plain ws is the zero point here. With p50s of 45, 70 and 30 µs, A shows +15.0 and B
        // +40.0.
        const double ws50 = r[2].last.us(0.5);
        Row added = tls_row(phase + ": p50 added over plain ws p50 (ws: its p50)",
                            each(r, [&](const TrafficResult& x) { return x.last.us(0.5) - ws50; }), "%+.1f µs");
        // Measured against itself ws would show +0.0, so its absolute p50 is shown instead.
        added.direct = fmt("%.1f µs", ws50);
        // A ratio of two differences, 15 over 40 above, would say nothing about the latencies
        // themselves, so the cell is blanked.
        added.ratio = "";
        print(added, out);
        print(tls_row(phase + ": CPU per round trip (B: nginx + bridge)", each(r, per_round_trip_us), "%.2f µs"), out);
        Row loss = loss_row(phase, r);
        loss.direct = loss.measured[2];
        loss.measured.resize(2);
        print(loss, out);
    }
}

}  // namespace

void tls_phase(const Options& o, EchoServer& echo, std::size_t fd_limit) {
    // Opened before any measuring, so a path that can't be written ends the run at once; an
    // existing table is emptied.
    FILE* out = std::fopen(o.tls_table.c_str(), "w");
    if (out == nullptr) fail_errno(o.tls_table);
    // B's memory and CPU are summed over the master and its workers, so a master without workers
    // would give figures for the wrong processes.
    if (children_of(o.nginx_pid).empty()) fail("nginx (pid " + std::to_string(o.nginx_pid) + ") has no worker");
    SSL_CTX* tls = bench::make_tls_client_context(o.ca_file);
    std::vector<Target> t;
    // Only `b` has a front; for the other two it stays 0 and front_all() is empty.
    const Processes a{.bridge = o.wss_pid}, b{.bridge = o.upstream_pid, .front = o.nginx_pid}, ws{.bridge = o.ws_pid};
    t.push_back({"bridge wss", a, std::make_unique<Client>(o.wss_port, echo.port(), a, echo, tls), {}});
    t.push_back({"nginx + bridge", b, std::make_unique<Client>(o.nginx_port, echo.port(), b, echo, tls), {}});
    // Plain ws: this client is given no TLS context.
    t.push_back({"bridge ws", ws, std::make_unique<Client>(o.ws_port, echo.port(), ws, echo), {}});

    print({"placement: cpus of each process", {placement_text(a), placement_text(b)}, placement_text(ws), "", "",
           ""}, out);

    // Each idle connection holds two descriptors in the server (nginx: to the
    // client and to the bridge; a bridge: TCP and UDP), one here.
    std::size_t idle = o.tls_idle;
    if (2 * idle + 128 > fd_limit) {
        // The 128 are kept back for other descriptors: a limit of 1024 with 1000 wanted gives
        // (1024 - 128) / 2 = 448, and 2 * 448 + 128 fits exactly.
        idle = (fd_limit - 128) / 2;
        std::fprintf(stderr, "loadgen: descriptor limit %zu: the tls phase holds %zu idle connections, not %zu\n",
                     fd_limit, idle, o.tls_idle);
    }
    if (idle > 0) tls_idle(o, t, idle, out);
    tls_handshakes(o, t, out);
    // Comes after the handshakes, because even with the idle step skipped each TLS client has
    // connected by now.
    print({"TLS agreed (first handshake)", {t[0].client->tls_description(), t[1].client->tls_description()}, "", "", "",
           ""}, out);

    for (auto& target : t) {
        const auto r = target.client->open(o.conns, o.handshake_window, 30.0, target.ids);
        // A shortfall ends the run: the traffic rows are labelled with o.conns, and fewer
        // connections would be a different load.
        if (r.opened != o.conns) fail("could not open the traffic connections to the " + target.name);
    }
    tls_traffic(o, t, out);
    for (auto& target : t) target.client->close_all(target.ids);
    std::fclose(out);
}

}  // namespace loadgen
