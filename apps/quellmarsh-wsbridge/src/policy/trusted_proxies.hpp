#pragma once

#include "base/socket_address.hpp"
#include "policy/ip_prefix.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace qm {

// The networks whose connections may name the client they forward for. An
// entry is parsed with IpPrefix::parse: a bare address is the whole address.
class TrustedProxies {
public:
    TrustedProxies() = default;
    explicit TrustedProxies(std::vector<IpPrefix> prefixes) : prefixes_(std::move(prefixes)) {}

    bool empty() const { return prefixes_.empty(); }

    // `address` is 4 or 16 bytes; an IPv4-mapped IPv6 address counts as the
    // IPv4 address it carries.
    bool contains(std::span<const std::uint8_t> address) const {
        return std::any_of(prefixes_.begin(), prefixes_.end(),
                           [&](const IpPrefix& prefix) { return prefix.contains(address); });
    }
    bool contains(const SocketAddress& address) const { return contains(address.ip()); }

private:
    std::vector<IpPrefix> prefixes_;
};

}  // namespace qm
