// What a transport costs the bridge with no link in between (loopback in a
// namespace of the bench's): CPU time per relayed round trip and resident
// memory per idle session. Each transport gets a bridge process of its own,
// so that memory one freed does not hide what the other takes.
#pragma once

#include "transports.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace loss {

struct LoopbackOptions {
    std::string binary;
    std::string netns;  // /run/netns/NAME
    std::vector<Transport> transports;
    std::vector<std::string> bridge_args;
    std::string bridge_log_dir;  // a copy of each bridge's log goes there, unless empty
    unsigned sessions = 8;                  // relaying at once, each one round trip at a time
    std::uint64_t round_trips = 40'000;     // in all
    std::chrono::seconds time_limit{20};    // for the round trips
    unsigned idle_sessions = 500;
};

struct LoopbackCosts {
    Transport transport = Transport::websocket;
    std::uint64_t round_trips = 0;
    double bridge_cpu_seconds = 0;
    double cpu_us_per_round_trip() const;
    unsigned idle_sessions = 0;
    std::int64_t idle_rss_delta_bytes = 0;
    double rss_kib_per_idle_session() const;
    std::string error;
};

std::vector<LoopbackCosts> measure_loopback(const LoopbackOptions& options);

}  // namespace loss
