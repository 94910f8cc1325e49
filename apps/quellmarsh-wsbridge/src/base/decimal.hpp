#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace qm {

enum class DecimalError { empty, invalid_digit, too_large };

struct ParsedDecimal {
    std::uint64_t value = 0;
    std::optional<DecimalError> error;  // when set, value is 0
};

// The one parser of decimal numbers: ASCII digits only, any number of leading
// zeros, no sign, no blanks, at most `limit`. A stray character anywhere is
// reported before a value that is too large. Callers give the reasons their
// users read.
constexpr ParsedDecimal parse_decimal(std::string_view text,
                                      std::uint64_t limit = std::numeric_limits<std::uint64_t>::max()) {
    if (text.empty()) return {0, DecimalError::empty};
    std::uint64_t value = 0;
    bool too_large = false;
    for (const char c : text) {
        if (c < '0' || c > '9') return {0, DecimalError::invalid_digit};
        const auto digit = static_cast<std::uint64_t>(c - '0');
        too_large = too_large || digit > limit || value > (limit - digit) / 10;
        if (!too_large) value = value * 10 + digit;
    }
    if (too_large) return {0, DecimalError::too_large};
    return {value, std::nullopt};
}

// Ports and prefix lengths as policy rules write them: at most five digits,
// so "000080" is not a port there.
constexpr std::optional<unsigned> parse_short_decimal(std::string_view text, unsigned limit) {
    const ParsedDecimal parsed = parse_decimal(text, limit);
    if (text.size() > 5 || parsed.error) return std::nullopt;
    return static_cast<unsigned>(parsed.value);
}

}  // namespace qm
