#pragma once

#include <atomic>
#include <cstdint>

namespace qm {

// Written by one thread only and read by a scrape from another: a relaxed
// load and store, never a locked read-modify-write on the relay path.
template <class T>
class SingleWriter {
public:
    void add(T n = 1) { value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    void sub(T n = 1) { value_.store(value_.load(std::memory_order_relaxed) - n, std::memory_order_relaxed); }
    T get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<T> value_{0};
};

using Counter = SingleWriter<std::uint64_t>;
using Gauge = SingleWriter<std::int64_t>;

enum class HandshakeStage : std::uint8_t { upgrade, handshake, policy, tls };
enum class Direction : std::uint8_t { to_server, to_client };
enum class DropReason : std::uint8_t { source_ip, source_port };
enum class TimeoutPhase : std::uint8_t { handshake, idle };

inline constexpr std::size_t HANDSHAKE_STAGES = 4;
inline constexpr std::size_t DIRECTIONS = 2;
inline constexpr std::size_t DROP_REASONS = 2;
inline constexpr std::size_t TIMEOUT_PHASES = 2;

// What one worker's connections did.
struct ConnectionCounters {
    Counter connections_total;
    Gauge connections_open;
    Gauge connections_relaying;
    Counter handshake_failures[HANDSHAKE_STAGES];
    // Ended before their first byte: a port check, not a failed handshake.
    Counter closed_before_request;
    Counter datagrams[DIRECTIONS];
    Counter payload_bytes[DIRECTIONS];
    Counter datagrams_dropped[DROP_REASONS];
    Counter timeouts[TIMEOUT_PHASES];
    Counter pings_sent;
    Counter refused_per_address;
    // Written by the worker's accept loop.
    Counter refused_by_limit;
    Counter accept_errors;

    void handshake_failed(HandshakeStage stage) { handshake_failures[static_cast<std::size_t>(stage)].add(); }
    void relayed(Direction direction, std::size_t payload) {
        datagrams[static_cast<std::size_t>(direction)].add();
        payload_bytes[static_cast<std::size_t>(direction)].add(payload);
    }
    void dropped(DropReason reason) { datagrams_dropped[static_cast<std::size_t>(reason)].add(); }
    void timed_out(TimeoutPhase phase) { timeouts[static_cast<std::size_t>(phase)].add(); }
};

}  // namespace qm
