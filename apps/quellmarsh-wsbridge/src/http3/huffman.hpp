#pragma once

// The static Huffman code of HTTP header compression, decoding only (we
// never Huffman-code what we send).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qm::h3 {

enum class HuffmanResult : std::uint8_t {
    ok,
    invalid,   // the end-of-string code inside, or padding longer than 7 bits or not all ones
    too_long,  // the text would pass `max_size`
};

// Appends the decoded text of `coded` to `out`, never letting it grow past `max_size`.
HuffmanResult huffman_decode(std::span<const std::uint8_t> coded, std::string& out, std::size_t max_size);

}  // namespace qm::h3
