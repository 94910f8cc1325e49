#pragma once

#include "base/error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qm {

// An IP network as operators write it in options: an address with an
// optional prefix length, host bits dropped.
struct IpPrefix {
    bool is_v6 = false;
    std::array<std::uint8_t, 16> address{};  // first 4 used for IPv4, network order; host bits zero
    unsigned length = 0;

    // "10.0.0.0/8", "203.0.113.7" (/32), "[fd00::]/8", "fd00::/8", "::1" and
    // "[::1]" (/128). A prefix written for IPv4-mapped addresses
    // ("[::ffff:10.0.0.0]/104") becomes the IPv4 prefix it means.
    static Result<IpPrefix> parse(std::string_view text);

    // The prefix at the front of `text`, and in `rest` what follows it: empty,
    // or from the ':' that a caller may read as a port part. The address
    // syntax alone decides where the prefix ends ("[v6]", bare v6 up to a
    // '/', v4 up to a '/' or ':').
    static Result<IpPrefix> parse_leading(std::string_view text, std::string_view& rest);

    // `address` is 4 (IPv4) or 16 (IPv6) bytes in network order. An
    // IPv4-mapped IPv6 address is judged as the IPv4 address it carries.
    bool contains(std::span<const std::uint8_t> address) const;

    friend bool operator==(const IpPrefix&, const IpPrefix&) = default;
};

}  // namespace qm
