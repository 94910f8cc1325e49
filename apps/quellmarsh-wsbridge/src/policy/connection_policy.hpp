#pragma once

#include "policy/datagram_quota.hpp"
#include "policy/destination_policy.hpp"
#include "policy/origin_policy.hpp"
#include "policy/trusted_proxies.hpp"

#include <chrono>
#include <cstdint>

namespace qm {

// What every connection is held to, fixed at start-up.
struct ConnectionPolicy {
    // Added to the login port when a handshake names no world port.
    std::int32_t default_world_port_offset = 1;
    DestinationPolicy destinations;
    OriginPolicy origins;
    // Zero: no limit. From accept until the handshake reply has gone out.
    std::chrono::seconds handshake_timeout{0};
    // While relaying: a ping after this much silence from the client, and
    // the end after this much (idle_timeout > ping_interval when both are set).
    std::chrono::seconds ping_interval{0};
    std::chrono::seconds idle_timeout{0};
    // Zero: off. How long a session whose connection dropped without a close
    // waits for its client to resume it.
    std::chrono::seconds resume_window{0};
    // Every connection begins with a PROXY protocol header naming the client.
    bool proxy_protocol = false;
    // Peers whose X-Forwarded-For or Forwarded header names the client.
    TrustedProxies trusted_proxies;
    // Each connection's datagrams towards its game server; none by default.
    DatagramQuota datagram_quota;

    bool has_deadlines() const {
        return handshake_timeout.count() != 0 || ping_interval.count() != 0 || idle_timeout.count() != 0;
    }
};

}  // namespace qm
