/*
 * Checks two readers of unsigned decimal text against a limit. parse_decimal says why a text was
 * refused, while parse_short_decimal gives a number or nothing and also caps the length. Neither
 * takes a sign.
 */
#include "base/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace qm {
namespace {

// The highest limit there is, where a careless multiply or add would wrap: 18446744073709551616 is
// one past it.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// A row with a value leaves error at its default, which the loop then ignores. A row with nullopt
// is judged by its error.
struct DecimalCase {
    std::string_view text;
    std::uint64_t limit;
    std::optional<std::uint64_t> value;  // or the error below
    DecimalError error = DecimalError::empty;
};

// The limit itself is accepted: 65535 passes under 65535, and 65536 does not. Leading zeros do not
// count towards it.
TEST(Decimal, AcceptsOnlyDigitsUpToTheLimit) {
    const DecimalCase cases[] = {
        {"0", 0, 0},
        {"7", 7, 7},
        {"0000000000000000000000000080", 65535, 80},
        {"65535", 65535, 65535},
        {"18446744073709551615", U64_MAX, U64_MAX},
        {"", U64_MAX, std::nullopt, DecimalError::empty},
        {"+1", U64_MAX, std::nullopt, DecimalError::invalid_digit},
        {"-1", U64_MAX, std::nullopt, DecimalError::invalid_digit},
        {" 1", U64_MAX, std::nullopt, DecimalError::invalid_digit},
        {"1 ", U64_MAX, std::nullopt, DecimalError::invalid_digit},
        {"1_000", U64_MAX, std::nullopt, DecimalError::invalid_digit},
        {"\xd9\xa3", U64_MAX, std::nullopt, DecimalError::invalid_digit},  // a non-ASCII digit
        {"8", 7, std::nullopt, DecimalError::too_large},                 // a digit above the limit on its own
        {"65536", 65535, std::nullopt, DecimalError::too_large},
        {"18446744073709551616", U64_MAX, std::nullopt, DecimalError::too_large},
        {"99999999999999999999999", U64_MAX, std::nullopt, DecimalError::too_large},
        // A stray character outranks an overflow before it.
        {"99999999999999999999999x", U64_MAX, std::nullopt, DecimalError::invalid_digit},
        {"65536x", 65535, std::nullopt, DecimalError::invalid_digit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "[" << c.text << "] up to " << c.limit);
        const ParsedDecimal parsed = parse_decimal(c.text, c.limit);
        if (c.value) {
            EXPECT_EQ(parsed.error, std::nullopt);
            EXPECT_EQ(parsed.value, *c.value);
        } else {
            EXPECT_EQ(parsed.error, c.error);
            // A refused text leaves 0 behind, not the digits read so far.
            EXPECT_EQ(parsed.value, 0u);
        }
    }
}

// Policy rules allow five digits, where socket addresses take any number of
// leading zeros.
TEST(Decimal, ShortDecimalsHaveAtMostFiveDigits) {
    EXPECT_EQ(parse_short_decimal("00080", 65535), 80u);
    EXPECT_EQ(parse_short_decimal("65535", 65535), 65535u);
    EXPECT_EQ(parse_short_decimal("32", 32), 32u);
    // Equal in value to 00080, which passes above, but six digits long, so length alone refuses
    // it.
    EXPECT_EQ(parse_short_decimal("000080", 65535), std::nullopt);
    EXPECT_EQ(parse_short_decimal("000032", 128), std::nullopt);
    EXPECT_EQ(parse_short_decimal("33", 32), std::nullopt);
    EXPECT_EQ(parse_short_decimal("", 32), std::nullopt);
    EXPECT_EQ(parse_short_decimal("+1", 32), std::nullopt);
}

}  // namespace
}  // namespace qm
