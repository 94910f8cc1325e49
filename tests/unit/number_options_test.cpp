// Every whole-number option reads its value one of five ways: a count, a
// time limit (up to a day), busy polling (up to a second), the resume window
// (up to an hour) or the signed offset. Each value below is given to every option, attached and (where it
// cannot pass for an option) as its own argument, and meets the reason of
// that option's way of reading, or is accepted.
#include "command_line_args.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

constexpr std::string_view EMPTY = "cannot parse integer from empty string";
constexpr std::string_view INVALID = "invalid digit found in string";
constexpr std::string_view TOO_LARGE = "number too large to fit in target type";
constexpr std::string_view TOO_SMALL = "number too small to fit in target type";

enum class Reading { count, time_limit, busy_poll, resume_window, offset };

struct NumberOption {
    std::string_view name;
    std::string_view value_name;
    Reading reading;
};

const NumberOption NUMBER_OPTIONS[] = {
    {"default-world-port-offset", "DEFAULT_WORLD_PORT_OFFSET", Reading::offset},
    {"shutdown-grace", "SECONDS", Reading::count},
    {"drain-delay", "SECONDS", Reading::time_limit},
    {"close-spread", "SECONDS", Reading::time_limit},
    {"handshake-timeout", "SECONDS", Reading::time_limit},
    {"ping-interval", "SECONDS", Reading::time_limit},
    {"idle-timeout", "SECONDS", Reading::time_limit},
    {"resume-window", "SECONDS", Reading::resume_window},
    {"max-connections", "N", Reading::count},
    {"max-connections-per-ip", "N", Reading::count},
    {"busy-poll", "MICROSECONDS", Reading::busy_poll},
    {"workers", "N", Reading::count},
};

// The reason each way of reading gives; none: the value is accepted.
struct Reasons {
    std::optional<std::string_view> count, time_limit, busy_poll, resume_window, offset;

    std::optional<std::string_view> of(Reading reading) const {
        switch (reading) {
            case Reading::count: return count;
            case Reading::time_limit: return time_limit;
            case Reading::busy_poll: return busy_poll;
            case Reading::resume_window: return resume_window;
            case Reading::offset: return offset;
        }
        return {};
    }
};

constexpr Reasons everywhere(std::string_view reason) { return {reason, reason, reason, reason, reason}; }
constexpr std::nullopt_t OK = std::nullopt;

const struct {
    std::string_view value;
    Reasons reasons;
} VALUES[] = {
    // A plus sign and leading zeros are taken everywhere.
    {"+7", {}},
    {"007", {}},
    {"", everywhere(EMPTY)},
    {"abc", everywhere(INVALID)},
    {"two", everywhere(INVALID)},
    {"1.5", everywhere(INVALID)},
    {" 1", everywhere(INVALID)},
    // Units are not taken.
    {"5s", everywhere(INVALID)},
    {"1m", everywhere(INVALID)},
    {"50us", everywhere(INVALID)},
    // A sign alone, or two.
    {"+", everywhere(INVALID)},
    {"+-1", everywhere(INVALID)},
    {"x4294967296", everywhere(INVALID)},
    {"-99999999999999999999x", everywhere(INVALID)},
    // A sign other than + belongs to the offset alone.
    {"-1", {INVALID, INVALID, INVALID, INVALID, OK}},
    {"-2", {INVALID, INVALID, INVALID, INVALID, OK}},
    // The counts read from the left, so digits that overflow before a stray
    // character are too large; the offset finds the stray character first.
    {"4294967296x", {TOO_LARGE, TOO_LARGE, TOO_LARGE, TOO_LARGE, INVALID}},
    {"99999999999999999999x", {TOO_LARGE, TOO_LARGE, TOO_LARGE, TOO_LARGE, INVALID}},
    {"99999999999999999999999", everywhere(TOO_LARGE)},
    {"9223372036854775808", everywhere(TOO_LARGE)},
    {"-9223372036854775809", {INVALID, INVALID, INVALID, INVALID, TOO_SMALL}},
    // Each reading's bounds. The offset is read as 64 bits first, so a value
    // that fits them is judged against the 32-bit range.
    {"3600", {OK, OK, OK, OK, OK}},
    {"3601", {OK, OK, OK, "3601 is not in 0..=3600", OK}},
    {"86400", {OK, OK, OK, "86400 is not in 0..=3600", OK}},
    {"86401", {OK, "86401 is not in 0..=86400", OK, "86401 is not in 0..=3600", OK}},
    {"1000000", {OK, "1000000 is not in 0..=86400", OK, "1000000 is not in 0..=3600", OK}},
    {"1000001",
     {OK, "1000001 is not in 0..=86400", "1000001 is not in 0..=1000000", "1000001 is not in 0..=3600", OK}},
    {"2147483647",
     {OK, "2147483647 is not in 0..=86400", "2147483647 is not in 0..=1000000", "2147483647 is not in 0..=3600",
      OK}},
    {"2147483648",
     {OK, "2147483648 is not in 0..=86400", "2147483648 is not in 0..=1000000", "2147483648 is not in 0..=3600",
      "2147483648 is not in -2147483648..=2147483647"}},
    {"-2147483648", {INVALID, INVALID, INVALID, INVALID, OK}},
    {"-2147483649", {INVALID, INVALID, INVALID, INVALID, "-2147483649 is not in -2147483648..=2147483647"}},
    {"4294967295",
     {OK, "4294967295 is not in 0..=86400", "4294967295 is not in 0..=1000000", "4294967295 is not in 0..=3600",
      "4294967295 is not in -2147483648..=2147483647"}},
    {"4294967296", {TOO_LARGE, TOO_LARGE, TOO_LARGE, TOO_LARGE, "4294967296 is not in -2147483648..=2147483647"}},
    {"9223372036854775807",
     {TOO_LARGE, TOO_LARGE, TOO_LARGE, TOO_LARGE, "9223372036854775807 is not in -2147483648..=2147483647"}},
    {"-9223372036854775808",
     {INVALID, INVALID, INVALID, INVALID, "-9223372036854775808 is not in -2147483648..=2147483647"}},
};

TEST(NumberOptions, EachValueMeetsTheReasonOfItsReading) {
    for (const NumberOption& option : NUMBER_OPTIONS) {
        const std::string flag = fmt::format("--{}", option.name);
        for (const auto& [value, reasons] : VALUES) {
            const std::string attached = fmt::format("{}={}", flag, value);
            std::vector<std::vector<std::string_view>> forms = {{attached}};
            // Anything else that starts with a dash is taken for an option.
            if (value.size() <= 1 || value.front() != '-') forms.push_back({flag, value});
            for (const auto& args : forms) {
                const std::optional<std::string_view> reason = reasons.of(option.reading);
                if (!reason) {
                    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
                    const auto result = parse(args);
                    EXPECT_TRUE(std::holds_alternative<Cli>(result)) << std::get<CliExit>(result).err;
                    continue;
                }
                expect_usage_error(args, fmt::format("invalid value '{}' for '{} <{}>': {}", value, flag,
                                                     option.value_name, *reason));
            }
        }
    }
}

}  // namespace
}  // namespace qm
