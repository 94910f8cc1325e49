// The command line as the tests give it: the program's name, then the options.
#pragma once

#include "app/config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

// What every command-line error ends with.
inline constexpr std::string_view ERROR_TAIL =
    "\nUsage: quellmarsh-wsbridge [OPTIONS]\n\nFor more information, try '--help'.\n";

inline std::variant<Cli, CliExit> parse(std::vector<std::string_view> rest,
                                        std::string_view program = "quellmarsh-wsbridge", bool out_color = false,
                                        bool err_color = false) {
    rest.insert(rest.begin(), program);
    return parse_command_line(rest, out_color, err_color);
}

// The command line is refused as a usage error: status 2, nothing on
// standard output, and on standard error `message` over the usage tail.
inline void expect_usage_error(const std::vector<std::string_view>& args, const std::string& message) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const auto result = parse(args);
    const CliExit* exit = std::get_if<CliExit>(&result);
    ASSERT_NE(exit, nullptr) << "the command line was accepted";
    EXPECT_EQ(exit->status, 2);
    EXPECT_EQ(exit->out, "");
    EXPECT_EQ(exit->err, "error: " + message + "\n" + std::string(ERROR_TAIL));
}

}  // namespace qm
