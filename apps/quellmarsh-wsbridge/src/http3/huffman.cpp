#include "http3/huffman.hpp"

#include <array>

namespace qm::h3 {

namespace {

constexpr int EOS = 256;
constexpr int MAX_BITS = 30;

// Each symbol's code length (bytes 0 to 255, then end-of-string). The code
// is canonical: within a length, codes count up in symbol order, and each
// length's first code follows the last of the one before. The lengths
// therefore give the whole code.
constexpr std::array<std::uint8_t, 257> code_lengths{
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 30, 28, 28, 28,
    28, 28, 28, 28, 28, 28, 6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,  5,  5,  5,  6,
    6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10, 13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
    7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,  15, 5,  6,  5,  6,  5,  6,  6,
    6,  5,  7,  7,  6,  6,  6,  5,  6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28, 20, 22,
    20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23, 24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23,
    22, 23, 23, 24, 22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23, 21, 21, 22, 21, 23, 22,
    23, 23, 20, 22, 22, 22, 23, 22, 22, 23, 26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27, 20, 24, 20, 21, 22, 21, 21, 23, 22, 22,
    25, 25, 24, 24, 26, 23, 26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26, 30,
};

struct CanonicalCode {
    std::array<std::uint32_t, MAX_BITS + 1> first{};   // the first code of each length
    std::array<std::uint16_t, MAX_BITS + 1> count{};   // how many codes of each length
    std::array<std::uint16_t, MAX_BITS + 1> offset{};  // where each length's symbols begin in `symbols`
    std::array<std::uint16_t, 257> symbols{};          // by length, then by value
};

constexpr CanonicalCode make_code() {
    CanonicalCode c;
    for (const auto length : code_lengths) ++c.count[length];
    std::uint32_t code = 0;
    std::uint16_t offset = 0;
    for (int bits = 1; bits <= MAX_BITS; ++bits) {
        code = (code + c.count[bits - 1]) << 1;
        c.first[bits] = code;
        c.offset[bits] = offset;
        offset = static_cast<std::uint16_t>(offset + c.count[bits]);
    }
    std::array<std::uint16_t, MAX_BITS + 1> next{};
    for (int symbol = 0; symbol <= EOS; ++symbol) {
        const int bits = code_lengths[static_cast<std::size_t>(symbol)];
        c.symbols[static_cast<std::size_t>(c.offset[bits] + next[bits]++)] = static_cast<std::uint16_t>(symbol);
    }
    return c;
}

constexpr CanonicalCode canonical = make_code();
static_assert(canonical.first[5] == 0x00 && canonical.first[30] == 0x3ffffffc, "the code's shortest and longest codes");

}  // namespace

HuffmanResult huffman_decode(std::span<const std::uint8_t> coded, std::string& out, std::size_t max_size) {
    std::uint32_t code = 0;
    int bits = 0;
    for (const std::uint8_t byte : coded) {
        for (int bit = 7; bit >= 0; --bit) {
            code = (code << 1) | ((byte >> bit) & 1u);
            ++bits;
            const std::uint32_t index = code - canonical.first[bits];
            if (code >= canonical.first[bits] && index < canonical.count[bits]) {
                const std::uint16_t symbol = canonical.symbols[canonical.offset[bits] + index];
                if (symbol == EOS) return HuffmanResult::invalid;
                if (out.size() == max_size) return HuffmanResult::too_long;
                out.push_back(static_cast<char>(symbol));
                code = 0;
                bits = 0;
            } else if (bits == MAX_BITS) {
                return HuffmanResult::invalid;
            }
        }
    }
    // What is left is padding: the start of the end-of-string code (all
    // ones), shorter than a byte.
    if (bits > 7 || code != (std::uint32_t{1} << bits) - 1) return HuffmanResult::invalid;
    return HuffmanResult::ok;
}

}  // namespace qm::h3
