#pragma once

// Byte vectors for the HTTP/3 tests: written as hex, joined, split.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::h3::test {

using Bytes = std::vector<std::uint8_t>;

// "00 4a ff" or "004aff": spaces are ignored.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (const char c : text) {
        if (c == ' ') continue;
        const int nibble = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    return out;
}

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline std::string to_hex(std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

// Every way to cut `input` into reads that a test checks an incremental
// reader against: one byte at a time, then two reads at each point.
inline std::vector<std::vector<std::span<const std::uint8_t>>> splits(std::span<const std::uint8_t> input) {
    std::vector<std::vector<std::span<const std::uint8_t>>> all;
    std::vector<std::span<const std::uint8_t>> bytewise;
    for (std::size_t i = 0; i < input.size(); ++i) bytewise.push_back(input.subspan(i, 1));
    all.push_back(bytewise);
    for (std::size_t cut = 0; cut <= input.size(); ++cut) all.push_back({input.first(cut), input.subspan(cut)});
    return all;
}

}  // namespace qm::h3::test
