#pragma once

#include "base/error.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// An IPv4 (AF_INET, 4 bytes) or IPv6 (AF_INET6, 16 bytes) address in network
// order into `out`. The whole text must be the address: an embedded NUL does
// not cut it short.
bool parse_ip(int family, std::string_view text, std::uint8_t* out);

// `address` (4 or 16 bytes) as the IPv4 address it carries when it is an
// IPv4-mapped IPv6 address, else as it is: policies and limits judge the two
// forms alike.
inline std::span<const std::uint8_t> unmap_v4(std::span<const std::uint8_t> address) {
    constexpr std::array<std::uint8_t, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (address.size() == 16 && std::equal(mapped.begin(), mapped.end(), address.begin())) return address.subspan(12);
    return address;
}

// A literal IPv4 or IPv6 socket address; host names are never resolved.
struct SocketAddress {
    bool is_v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // first 4 used for IPv4, network order
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;

    // "a.b.c.d:port" or "[v6]:port"; no surrounding white space.
    static Result<SocketAddress> parse(std::string_view text);
    // The same notation back ("0.0.0.0:8080", "[::]:9000").
    std::string to_string() const;
    // The address alone: 4 or 16 bytes.
    std::span<const std::uint8_t> ip() const { return {bytes.data(), is_v6 ? 16u : 4u}; }

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

}  // namespace qm
