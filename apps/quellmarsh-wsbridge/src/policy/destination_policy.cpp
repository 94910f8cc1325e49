/*
 * Parses target rules, each an address or network with optional ports, and checks a destination's
 * address and both its ports against them.
 */
#include "policy/destination_policy.hpp"
#include "base/decimal.hpp"

#include <algorithm>

namespace qm {

namespace {

Result<void> parse_ports(std::string_view text, TargetRule& rule) {
    // Without a dash, substr takes the whole text and last copies first, so "7000" means 7000 to
    // 7000. The rule is written only after the checks have passed.
    const auto dash = text.find('-');
    const auto first = parse_short_decimal(text.substr(0, dash), 65535);
    const auto last = dash == std::string_view::npos ? first : parse_short_decimal(text.substr(dash + 1), 65535);
    if (!first || !last) return Error("invalid port");
    if (*first > *last) return Error("port range ends before it starts");
    rule.first_port = static_cast<std::uint16_t>(*first);
    rule.last_port = static_cast<std::uint16_t>(*last);
    return {};
}

}  // namespace

Result<TargetRule> TargetRule::parse(std::string_view text) {
    TargetRule rule;
    std::string_view rest;  // ":ports" or empty
    auto network = IpPrefix::parse_leading(text, rest);
    if (!network) return std::move(network).error();
    rule.network = *network;
    if (rest.starts_with(':')) {
        if (auto ports = parse_ports(rest.substr(1), rule); !ports) return std::move(ports).error();
    } else if (!rest.empty()) {
        return Error("unexpected text after the address");
    }
    return rule;
}

bool DestinationPolicy::allows(std::span<const std::uint8_t> address, std::uint16_t login_port,
                               std::uint16_t world_port) const {
    // An empty rule list means no restriction, not that nothing is allowed.
    if (rules_.empty()) return true;
    // One rule must cover the address and both ports: separate rules for 7000 and 7001 do not
    // admit login 7000 with world 7001, but 7000-7001 does.
    return std::any_of(rules_.begin(), rules_.end(), [&](const TargetRule& rule) {
        return rule.network.contains(address) && login_port >= rule.first_port && login_port <= rule.last_port &&
               world_port >= rule.first_port && world_port <= rule.last_port;
    });
}

}  // namespace qm
