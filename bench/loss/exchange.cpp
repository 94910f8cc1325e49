/*
 * Runs one end of a tick exchange as a single-threaded loop that sends its own ticks when they
 * fall due and otherwise waits for the peer's, each wait bounded by the next moment something must
 * happen. An end with a first-tick wait sends nothing until a payload comes. Deadlines and stamps
 * are all now_ns() readings, so they compare directly.
 */
#include "exchange.hpp"

#include <algorithm>
#include <array>

namespace loss {

namespace {

// A moment already past gives 0, which also keeps the unsigned subtraction from wrapping;
// 1'200'000 ns ahead gives 2 ms.
std::chrono::milliseconds until(std::uint64_t from_ns, std::uint64_t to_ns) {
    // Rounded up: a wait that ends early only sends the next tick late by a loop.
    return std::chrono::milliseconds(to_ns <= from_ns ? 0 : (to_ns - from_ns + 999'999) / 1'000'000);
}

}  // namespace

TickLog exchange_ticks(TickLink& link, const TickPlan& plan) {
    TickLog log(plan.count);
    std::array<unsigned char, TICK_BYTES> tick{};
    for (std::size_t i = 16; i < tick.size(); ++i) tick[i] = static_cast<unsigned char>(i);

    const std::uint64_t interval = static_cast<std::uint64_t>(plan.interval.count()) * 1'000'000;
    const std::uint64_t drain = static_cast<std::uint64_t>(plan.drain.count()) * 1'000'000;
    const bool waits_for_peer = plan.first_tick_wait.count() > 0;
    std::uint64_t now = now_ns();
    const std::uint64_t give_up = now + static_cast<std::uint64_t>(plan.first_tick_wait.count()) * 1'000'000;
    bool started = !waits_for_peer;
    std::uint64_t next = now, sent = 0, last_sent = now;

    for (;;) {
        now = now_ns();
        if (started && sent < plan.count && now >= next) {
            write_stamp(tick, {sent, now});
            link.send(tick);
            last_sent = now;
            ++sent;
            // On schedule, as a game's tick is: a late one does not move the rest.
            next += interval;
            continue;
        }
        if (!started && now >= give_up) break;
        if (started && sent == plan.count && (log.complete() || now >= last_sent + drain)) break;

        const std::uint64_t wake = !started ? give_up : sent < plan.count ? next : last_sent + drain;
        if (const auto payload = link.receive(until(now, wake))) {
            const std::uint64_t at = now_ns();
            if (const auto stamp = read_stamp(*payload)) log.arrived(*stamp, at);
            if (!started) {
                started = true;
                // The schedule counts from this arrival; counted from the start, every tick that
                // fell due during the wait would go out in a burst.
                next = at;
            }
        }
    }
    return log;
}

}  // namespace loss
