#include "policy/destination_policy.hpp"
#include "base/decimal.hpp"
#include "base/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>
#include <string>

namespace qm {

namespace {

constexpr std::array<std::uint8_t, 12> V4_MAPPED_PREFIX = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_v4_mapped(std::span<const std::uint8_t> address) {
    return address.size() == 16 && std::equal(V4_MAPPED_PREFIX.begin(), V4_MAPPED_PREFIX.end(), address.begin());
}

// The first `length` bits of `a` and `b` are the same.
bool same_prefix(const std::uint8_t* a, const std::uint8_t* b, unsigned length) {
    const unsigned whole = length / 8;
    if (!std::equal(a, a + whole, b)) return false;
    const unsigned rest = length % 8;
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

void clear_host_bits(TargetRule& rule) {
    const unsigned size = rule.is_v6 ? 16 : 4;
    for (unsigned bit = rule.prefix_length; bit < size * 8; ++bit)
        rule.prefix[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
}

// A rule written for IPv4-mapped addresses becomes the IPv4 rule it means,
// since addresses are judged unmapped.
void unmap(TargetRule& rule) {
    if (!rule.is_v6 || rule.prefix_length < 96 || !is_v4_mapped(rule.prefix)) return;
    std::copy(rule.prefix.begin() + 12, rule.prefix.end(), rule.prefix.begin());
    std::fill(rule.prefix.begin() + 4, rule.prefix.end(), 0);
    rule.is_v6 = false;
    rule.prefix_length -= 96;
}

Result<void> parse_ports(std::string_view text, TargetRule& rule) {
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
    std::string_view address;
    std::string_view rest;  // "/len", ":ports", "/len:ports" or empty
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return Error("missing ']'");
        address = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        rule.is_v6 = true;
    } else if (std::count(text.begin(), text.end(), ':') > 1) {
        // Without brackets, an IPv6 address takes a port only behind its prefix length.
        const auto slash = text.find('/');
        address = text.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
        rule.is_v6 = true;
    } else {
        const auto end = text.find_first_of("/:");
        address = text.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    }
    if (!parse_ip(rule.is_v6 ? AF_INET6 : AF_INET, address, rule.prefix.data()))
        return Error(rule.is_v6 ? "invalid IPv6 address" : "invalid IPv4 address");

    const unsigned max_length = rule.is_v6 ? 128 : 32;
    rule.prefix_length = max_length;
    if (rest.starts_with('/')) {
        const auto colon = rest.find(':');
        const auto length =
            parse_short_decimal(rest.substr(1, colon == std::string_view::npos ? rest.npos : colon - 1), max_length);
        if (!length) return Error(std::string("invalid prefix length (0 to ") + std::to_string(max_length) + ")");
        rule.prefix_length = *length;
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
    }
    if (rest.starts_with(':')) {
        if (auto ports = parse_ports(rest.substr(1), rule); !ports) return std::move(ports).error();
    } else if (!rest.empty()) {
        return Error("unexpected text after the address");
    }
    clear_host_bits(rule);
    unmap(rule);
    return rule;
}

bool DestinationPolicy::allows(std::span<const std::uint8_t> address, std::uint16_t login_port,
                               std::uint16_t world_port) const {
    if (rules_.empty()) return true;
    if (is_v4_mapped(address)) address = address.subspan(12);
    const bool is_v6 = address.size() == 16;
    return std::any_of(rules_.begin(), rules_.end(), [&](const TargetRule& rule) {
        return rule.is_v6 == is_v6 && same_prefix(rule.prefix.data(), address.data(), rule.prefix_length) &&
               login_port >= rule.first_port && login_port <= rule.last_port && world_port >= rule.first_port &&
               world_port <= rule.last_port;
    });
}

}  // namespace qm
