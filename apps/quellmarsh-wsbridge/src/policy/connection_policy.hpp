#pragma once

#include "policy/destination_policy.hpp"
#include "policy/origin_policy.hpp"

#include <cstdint>

namespace qm {

// What every connection is held to, fixed at start-up.
struct ConnectionPolicy {
    // Added to the login port when a handshake names no world port.
    std::int32_t default_world_port_offset = 1;
    DestinationPolicy destinations;
    OriginPolicy origins;
};

}  // namespace qm
