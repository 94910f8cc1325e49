/*
 * Turns operator-written text into a network prefix and tests addresses against it. parse_leading
 * lets the address syntax decide where the address ends, then applies the length, zeroes the host
 * bits and folds IPv4-mapped prefixes into IPv4. parse adds the demand that nothing follows.
 * contains unmaps the address it is given too, so both sides are compared in the same form.
 */
#include "policy/ip_prefix.hpp"
#include "base/decimal.hpp"
#include "base/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

namespace qm {

namespace {

// The first `length` bits of `a` and `b` are the same.
bool same_prefix(const std::uint8_t* a, const std::uint8_t* b, unsigned length) {
    const unsigned whole = length / 8;
    if (!std::equal(a, a + whole, b)) return false;
    const unsigned rest = length % 8;
    if (rest == 0) return true;
    // For length 20, whole is 2 and rest is 4, so the mask is 0xf0 and only the high half of the
    // third byte counts. A full-length prefix has returned by now; a[whole] would lie past its
    // last byte.
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

void clear_host_bits(IpPrefix& prefix) {
    const unsigned size = prefix.is_v6 ? 16 : 4;
    for (unsigned bit = prefix.length; bit < size * 8; ++bit)
        prefix.address[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
}

// A prefix written for IPv4-mapped addresses becomes the IPv4 prefix it
// means, since addresses are judged unmapped.
void unmap(IpPrefix& prefix) {
    // Below 96 bits a prefix reaches beyond the mapped range and has no IPv4 form, so it stays
    // IPv6.
    if (!prefix.is_v6 || prefix.length < 96 || unmap_v4(prefix.address).size() != 4) return;
    std::copy(prefix.address.begin() + 12, prefix.address.end(), prefix.address.begin());
    // Equality compares the whole array, so the bytes IPv4 does not use must be zero.
    std::fill(prefix.address.begin() + 4, prefix.address.end(), 0);
    prefix.is_v6 = false;
    prefix.length -= 96;
}

}  // namespace

Result<IpPrefix> IpPrefix::parse_leading(std::string_view text, std::string_view& rest) {
    IpPrefix prefix;
    std::string_view address;
    // After the address: "/len", ":...", "/len:..." or empty.
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return Error("missing ']'");
        address = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        prefix.is_v6 = true;
    } else if (std::count(text.begin(), text.end(), ':') > 1) {
        // Without brackets, an IPv6 address is followed by nothing but its prefix length.
        const auto slash = text.find('/');
        address = text.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : text.substr(slash);
        prefix.is_v6 = true;
    } else {
        const auto end = text.find_first_of("/:");
        address = text.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    }
    if (!parse_ip(prefix.is_v6 ? AF_INET6 : AF_INET, address, prefix.address.data()))
        return Error(prefix.is_v6 ? "invalid IPv6 address" : "invalid IPv4 address");

    const unsigned max_length = prefix.is_v6 ? 128 : 32;
    prefix.length = max_length;
    if (rest.starts_with('/')) {
        const auto colon = rest.find(':');
        // In "/24:9000" the colon is at 3, so two characters, "24", are read as the length.
        const auto length =
            parse_short_decimal(rest.substr(1, colon == std::string_view::npos ? rest.npos : colon - 1), max_length);
        if (!length) return Error(std::string("invalid prefix length (0 to ") + std::to_string(max_length) + ")");
        prefix.length = *length;
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
    }
    clear_host_bits(prefix);
    unmap(prefix);
    return prefix;
}

Result<IpPrefix> IpPrefix::parse(std::string_view text) {
    std::string_view rest;
    auto prefix = parse_leading(text, rest);
    if (prefix && rest.starts_with(':')) return Error("unexpected port");
    if (prefix && !rest.empty()) return Error("unexpected text after the address");
    return prefix;
}

bool IpPrefix::contains(std::span<const std::uint8_t> address) const {
    address = unmap_v4(address);
    // The family test comes first: it keeps same_prefix from reading 16 bytes out of a 4-byte
    // address.
    return (address.size() == 16) == is_v6 && same_prefix(this->address.data(), address.data(), length);
}

}  // namespace qm
