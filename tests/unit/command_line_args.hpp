// The command line as the tests give it: the program's name, then the options.
#pragma once

#include "app/config.hpp"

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

}  // namespace qm
