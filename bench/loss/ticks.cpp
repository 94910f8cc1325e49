/*
 * Stamps ticks with a number and a send time, turns arrivals into latencies, and reduces one or
 * more logs to counts and percentiles. The stamp is copied in the host's own byte order, so both
 * ends must agree on it. TickLog keeps latencies in order of arrival; summarise pools and sorts
 * them before ranking.
 */
#include "ticks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

namespace loss {

std::uint64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

void write_stamp(std::span<unsigned char, TICK_BYTES> tick, const Stamp& stamp) {
    std::memcpy(tick.data(), &stamp.seq, sizeof stamp.seq);
    std::memcpy(tick.data() + sizeof stamp.seq, &stamp.sent_ns, sizeof stamp.sent_ns);
}

std::optional<Stamp> read_stamp(std::span<const unsigned char> payload) {
    if (payload.size() != TICK_BYTES) return std::nullopt;
    Stamp stamp;
    std::memcpy(&stamp.seq, payload.data(), sizeof stamp.seq);
    std::memcpy(&stamp.sent_ns, payload.data() + sizeof stamp.seq, sizeof stamp.sent_ns);
    return stamp;
}

void TickLog::arrived(const Stamp& stamp, std::uint64_t now_ns) {
    // The range check must come first, as it guards the index; the time check keeps the
    // subtraction below from wrapping.
    if (stamp.seq >= seen_.size() || seen_[stamp.seq] || stamp.sent_ns > now_ns) {
        ++strays_;
        return;
    }
    seen_[stamp.seq] = true;
    latencies_ns_.push_back(now_ns - stamp.sent_ns);
}

double TickSummary::lost_share() const {
    return expected == 0 ? NAN : static_cast<double>(expected - received) / static_cast<double>(expected);
}

// Late ticks are among the received, so no tick counts twice: 1000 expected, 990 received and 15
// late give 0.025.
double TickSummary::unusable_share() const {
    return expected == 0 ? NAN : static_cast<double>(expected - received + late) / static_cast<double>(expected);
}

namespace {

// Nearest rank: the smallest latency that at least a share q of the arrived ticks do not exceed.
double quantile_ms(const std::vector<std::uint64_t>& sorted, double q) {
    if (sorted.empty()) return NAN;
    // The rank counts from 1: for 250 latencies, 0.99 gives 247.5, so rank 248 at index 247.
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1]) / 1e6;
}

}  // namespace

TickSummary summarise(std::span<const TickLog* const> logs, double late_ms) {
    TickSummary s;
    std::vector<std::uint64_t> all;
    for (const TickLog* log : logs) {
        s.expected += log->expected();
        s.received += log->received();
        s.strays += log->strays();
        all.insert(all.end(), log->latencies_ns().begin(), log->latencies_ns().end());
    }
    std::sort(all.begin(), all.end());
    const auto late_ns = static_cast<std::uint64_t>(late_ms * 1e6);
    // Everything past the upper bound is strictly above the limit.
    s.late = static_cast<std::uint64_t>(all.end() - std::upper_bound(all.begin(), all.end(), late_ns));
    s.p50_ms = quantile_ms(all, 0.50);
    s.p99_ms = quantile_ms(all, 0.99);
    s.p999_ms = quantile_ms(all, 0.999);
    return s;
}

}  // namespace loss
