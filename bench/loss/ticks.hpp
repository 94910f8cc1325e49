// What the loss bench sends: game ticks of a fixed size, each carrying its
// sequence number and send time, and what a receiver makes of them. Sender
// and receiver read one clock (CLOCK_MONOTONIC, which every network
// namespace of the host shares), so the difference is the one-way delivery
// latency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace loss {

inline constexpr std::size_t TICK_BYTES = 200;

std::uint64_t now_ns();

struct Stamp {
    std::uint64_t seq = 0;
    std::uint64_t sent_ns = 0;
};

// The stamp goes into the first 16 bytes; the rest of the tick stays as it is.
void write_stamp(std::span<unsigned char, TICK_BYTES> tick, const Stamp& stamp);
// Nothing for a payload that is not TICK_BYTES long.
std::optional<Stamp> read_stamp(std::span<const unsigned char> payload);

// The ticks one receiver expects (sequence 0 to expected - 1) and those that
// came: a repeat or a number out of range counts once, as `strays`.
class TickLog {
public:
    explicit TickLog(std::uint64_t expected) : seen_(expected, false) {}

    void arrived(const Stamp& stamp, std::uint64_t now_ns);

    std::uint64_t expected() const { return seen_.size(); }
    std::uint64_t received() const { return latencies_ns_.size(); }
    std::uint64_t strays() const { return strays_; }
    bool complete() const { return received() == expected(); }
    const std::vector<std::uint64_t>& latencies_ns() const { return latencies_ns_; }

private:
    std::vector<bool> seen_;
    std::vector<std::uint64_t> latencies_ns_;
    std::uint64_t strays_ = 0;
};

// One transport's figures over any number of receivers (both directions).
struct TickSummary {
    std::uint64_t expected = 0, received = 0, late = 0, strays = 0;
    double p50_ms = 0, p99_ms = 0, p999_ms = 0;  // of the ticks that arrived; NaN when none did

    double lost_share() const;
    // Lost, or later than the game can use.
    double unusable_share() const;
};

TickSummary summarise(std::span<const TickLog* const> logs, double late_ms);

}  // namespace loss
