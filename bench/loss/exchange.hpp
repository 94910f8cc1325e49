// Ticks both ways over one link: `count` of them sent at a fixed interval,
// while the peer's are logged as they come.
#pragma once

#include "tick_link.hpp"
#include "ticks.hpp"

#include <chrono>
#include <cstdint>

namespace loss {

struct TickPlan {
    std::uint64_t count = 0;
    std::chrono::milliseconds interval{50};
    // How long after its own last tick an end still waits for the peer's.
    std::chrono::milliseconds drain{5000};
    // The game server's end: it learns where to send from the first tick it
    // is sent, so it starts then (and gives up when none comes within this).
    std::chrono::milliseconds first_tick_wait{0};
};

// The peer's ticks as logged. Bounded: it returns at the latest `drain`
// (plus `first_tick_wait`) after the time its own ticks take.
TickLog exchange_ticks(TickLink& link, const TickPlan& plan);

}  // namespace loss
