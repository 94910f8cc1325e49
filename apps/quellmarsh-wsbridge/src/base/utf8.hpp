#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

struct Utf8Char {
    std::uint32_t code_point;
    std::size_t length;  // in bytes, 1 to 4
};

// The character `text` starts with; nullopt when it is empty or does not
// start with a well-formed one (overlong form, surrogate, past U+10FFFF,
// cut short).
std::optional<Utf8Char> decode_utf8(std::string_view text);

// Rejects overlong forms, surrogates and code points past U+10FFFF.
bool valid_utf8(std::string_view text);

}  // namespace qm
