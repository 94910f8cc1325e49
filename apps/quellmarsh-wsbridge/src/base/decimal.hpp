#pragma once

#include <optional>
#include <string_view>

namespace qm {

// A strict decimal of at most five digits, up to `limit`: no sign, no
// blanks, as ports and prefix lengths are written in options.
inline std::optional<unsigned> parse_decimal(std::string_view text, unsigned limit) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > limit) return std::nullopt;
    return value;
}

}  // namespace qm
