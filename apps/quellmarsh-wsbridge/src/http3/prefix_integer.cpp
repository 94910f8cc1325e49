/*
 * Converts between integers and their prefixed byte form; the reader leaves its input in place, so
 * the caller has to step past `size` bytes itself.
 */
#include "http3/prefix_integer.hpp"

namespace qm::h3 {

std::optional<PrefixInteger> read_prefix_integer(std::span<const std::uint8_t> input, int prefix_bits) {
    if (input.empty()) return std::nullopt;
    const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
    std::uint64_t value = input[0] & max_prefix;
    if (value < max_prefix) return PrefixInteger{value, 1};
    int shift = 0;
    for (std::size_t i = 1; i < input.size(); ++i) {
        const std::uint64_t part = input[i] & 0x7f;
        // The shift check admits at most eight continuation bytes, even when further ones would
        // add nothing, and so keeps the shift within 64 bits.
        if (shift > 55 || (part << shift) > MAX_PREFIX_INTEGER - value) return std::nullopt;
        value += part << shift;
        shift += 7;
        if ((input[i] & 0x80) == 0) return PrefixInteger{value, i + 1};
    }
    return std::nullopt;
}

void append_prefix_integer(std::vector<std::uint8_t>& out, std::uint8_t flags, int prefix_bits, std::uint64_t value) {
    const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
    if (value < max_prefix) {
        out.push_back(static_cast<std::uint8_t>(flags | value));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(flags | max_prefix));
    // With a 5-bit prefix, 200 leaves 169, written as 0xa9 then 0x01; exactly 31 leaves 0, which
    // still needs its own 0x00 byte.
    value -= max_prefix;
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7f)));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace qm::h3
