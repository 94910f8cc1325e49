#pragma once

#include "base/error.hpp"
#include "policy/ip_prefix.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qm {

// One --allow-target entry: an IP prefix and the ports allowed in it.
struct TargetRule {
    IpPrefix network;
    std::uint16_t first_port = 0;
    std::uint16_t last_port = 65535;

    // "203.0.113.7", "203.0.113.0/24:9000-9010", "[2001:db8::]/48:9000",
    // "[::1]:9000-9001", "2001:db8::/32" (no port part without brackets).
    static Result<TargetRule> parse(std::string_view text);

    friend bool operator==(const TargetRule&, const TargetRule&) = default;
};

// Where connections may send: anywhere when no rule is given, else where one
// rule covers the address and both ports.
class DestinationPolicy {
public:
    DestinationPolicy() = default;
    explicit DestinationPolicy(std::vector<TargetRule> rules) : rules_(std::move(rules)) {}

    bool restricts() const { return !rules_.empty(); }

    // `address` is 4 (IPv4) or 16 (IPv6) bytes in network order. An
    // IPv4-mapped IPv6 address is judged as the IPv4 address it carries.
    bool allows(std::span<const std::uint8_t> address, std::uint16_t login_port, std::uint16_t world_port) const;

private:
    std::vector<TargetRule> rules_;
};

}  // namespace qm
