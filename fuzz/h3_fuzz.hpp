#pragma once

// What the HTTP/3 fuzzers share: an abort that names the broken property,
// and the cut of an input into two reads at a point the input itself picks,
// so that each parser is checked against itself, whole against cut.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>

namespace qm::h3::fuzz {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

struct Input {
    std::span<const std::uint8_t> bytes;  // the input less its first byte
    std::uint8_t choice = 0;              // the first byte, for the fuzzer to branch on
};

inline Input take_choice(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {};
    return {std::span<const std::uint8_t>(data + 1, size - 1), data[0]};
}

// Two reads, cut at a point picked by `choice`.
inline std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> cut(std::span<const std::uint8_t> bytes,
                                                                                      std::uint8_t choice) {
    const std::size_t at = bytes.empty() ? 0 : choice % (bytes.size() + 1);
    return {bytes.first(at), bytes.subspan(at)};
}

}  // namespace qm::h3::fuzz
