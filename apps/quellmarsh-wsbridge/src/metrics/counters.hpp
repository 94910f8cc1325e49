#pragma once

#include "metrics/metric_table.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qm {

// Written by one thread only and read by a scrape from another: a relaxed
// load and store, never a locked read-modify-write on the relay path.
template <class T>
class SingleWriter {
public:
    using value_type = T;

    // Load and store are two steps, so a second writer would lose counts: both read 5, both store
    // 6.
    void add(T n = 1) { value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    void sub(T n = 1) { value_.store(value_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed); }
    T get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<T> value_{0};
};

using Counter = SingleWriter<std::uint64_t>;
using Gauge = SingleWriter<std::int64_t>;

namespace metric_detail {
template <class Cell, class Label>
struct PerLabel {
    using type = std::array<Cell, LabelSet<Label>::values.size()>;
};
template <class Cell>
struct PerLabel<Cell, Unlabelled> {
    using type = Cell;
};
}  // namespace metric_detail

// One cell per value of the label, or a single cell without one.
template <class Cell, class Label>
using PerLabel = typename metric_detail::PerLabel<Cell, Label>::type;

// What one worker's connections did.
struct ConnectionCounters {
#define QM_COUNTER_MEMBER(feature, member, cell, label, ...) PerLabel<cell, label> member;
#define QM_TALLY_MEMBER(member, cell) cell member;
#define QM_NO_MEMBER(...)
    QM_METRICS(QM_COUNTER_MEMBER, QM_TALLY_MEMBER, QM_NO_MEMBER)
#undef QM_COUNTER_MEMBER
#undef QM_TALLY_MEMBER
#undef QM_NO_MEMBER

    void handshake_failed(HandshakeStage stage) { handshake_failures[static_cast<std::size_t>(stage)].add(); }
    void relayed(Direction direction, std::size_t payload) {
        datagrams[static_cast<std::size_t>(direction)].add();
        payload_bytes[static_cast<std::size_t>(direction)].add(payload);
    }
    void dropped(DropReason reason) { datagrams_dropped[static_cast<std::size_t>(reason)].add(); }
    void timed_out(TimeoutPhase phase) { timeouts[static_cast<std::size_t>(phase)].add(); }
};

}  // namespace qm
