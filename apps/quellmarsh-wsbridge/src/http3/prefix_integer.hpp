#pragma once

// The prefixed integers of header compression: the low `prefix_bits` bits of
// the first byte, then 7 bits a byte while the top bit is set.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm::h3 {

// Values past this are refused: nothing we read is near it.
inline constexpr std::uint64_t MAX_PREFIX_INTEGER = (std::uint64_t{1} << 62) - 1;

struct PrefixInteger {
    std::uint64_t value;
    std::size_t size;  // bytes taken
};

// The integer at the front of `input`; none when it is cut short or too large.
std::optional<PrefixInteger> read_prefix_integer(std::span<const std::uint8_t> input, int prefix_bits);

// Appends `value` with `flags` in the first byte's bits above the prefix.
void append_prefix_integer(std::vector<std::uint8_t>& out, std::uint8_t flags, int prefix_bits, std::uint64_t value);

}  // namespace qm::h3
