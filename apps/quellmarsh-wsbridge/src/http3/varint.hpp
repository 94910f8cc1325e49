#pragma once

// QUIC variable-length integers: two bits of length (1, 2, 4 or 8 bytes),
// then the value in network byte order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm::h3 {

inline constexpr std::uint64_t MAX_VARINT = (std::uint64_t{1} << 62) - 1;
inline constexpr std::size_t MAX_VARINT_BYTES = 8;

struct Varint {
    std::uint64_t value;
    std::size_t size;  // bytes taken
};

// The integer at the front of `input`; none while `input` holds fewer bytes
// than the first one announces (or is empty).
std::optional<Varint> read_varint(std::span<const std::uint8_t> input);

// The shortest encoding's length; 0 for a value over MAX_VARINT.
std::size_t varint_size(std::uint64_t value);

// Writes the shortest encoding to the front of `out` and returns its length;
// 0, nothing written, when the value is over MAX_VARINT or `out` too short.
std::size_t write_varint(std::uint64_t value, std::span<std::uint8_t> out);

// Appends the shortest encoding (value ≤ MAX_VARINT).
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value);

// One integer gathered across reads, for the stream readers: holds at most
// the 8 bytes of one encoding.
class VarintReader {
public:
    // Takes bytes from the front of `input` (advancing it) until the integer
    // is whole; none while it is not. Starts afresh after a value.
    std::optional<std::uint64_t> next(std::span<const std::uint8_t>& input);
    // Part of an integer taken in.
    bool partial() const { return held_ > 0; }

private:
    std::array<std::uint8_t, MAX_VARINT_BYTES> bytes_{};
    std::uint8_t held_ = 0;
};

}  // namespace qm::h3
