#pragma once

#include "app/error.hpp"
#include "policy/destination_policy.hpp"
#include "policy/origin_policy.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

// The command line as parsed, before checking.
struct Cli {
    std::string listen = "0.0.0.0:8080";
    std::int32_t default_world_port_offset = 1;
    std::vector<TargetRule> allow_targets = {};
    std::vector<Origin> allow_origins = {};
    std::optional<std::string> metrics_listen = {};
    std::optional<std::uint64_t> max_buffered_input = {};
    std::uint32_t shutdown_grace_seconds = 5;
};

// A literal IPv4 or IPv6 socket address; host names are never resolved.
struct SocketAddress {
    bool is_v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // first 4 used for IPv4, network order
    std::uint16_t port = 0;
    std::uint32_t scope_id = 0;

    // "a.b.c.d:port" or "[v6]:port"; no surrounding white space.
    static Result<SocketAddress> parse(std::string_view text);
    // The same notation back ("0.0.0.0:8080", "[::]:9000").
    std::string to_string() const;

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct Config {
    SocketAddress listen;
    std::int32_t default_world_port_offset = 1;
    DestinationPolicy destinations;
    OriginPolicy origins;
    std::optional<SocketAddress> metrics_listen;
    // Bytes all connections together may hold in incoming messages not yet complete.
    std::uint64_t max_buffered_input = 0;
    // How long a stop waits for open connections to end.
    std::chrono::seconds shutdown_grace{5};

    static Result<Config> from_cli(Cli cli);
};

// What the command-line parser decided when it did not yield a Cli:
// help or version (status 0) or a parse error (status 2).
struct CliExit {
    int status = 0;
    std::string out;  // for standard output
    std::string err;  // for standard error
};

// args[0] is the program path as invoked; the usage line shows its file name.
// Colour flags say whether help (stdout) and errors (stderr) are styled.
std::variant<Cli, CliExit> parse_command_line(std::span<const std::string_view> args, bool stdout_color,
                                              bool stderr_color);

}  // namespace qm
