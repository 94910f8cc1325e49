#pragma once

#include "policy/datagram_quota.hpp"
#include "policy/destination_policy.hpp"
#include "policy/ip_prefix.hpp"
#include "policy/origin_policy.hpp"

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
    // Zero: the stop closes the listeners at once, and every connection at once.
    std::uint32_t drain_delay_seconds = 0;
    std::uint32_t close_spread_seconds = 0;
    // Zero: off.
    std::uint32_t handshake_timeout_seconds = 0;
    std::uint32_t ping_interval_seconds = 0;
    std::uint32_t idle_timeout_seconds = 0;
    std::uint32_t resume_window_seconds = 0;
    std::uint32_t max_connections = 0;
    bool proxy_protocol = false;
    std::vector<IpPrefix> trusted_proxies = {};
    std::uint32_t max_connections_per_ip = 0;
    // Per connection, client to server; zero or none: no limit.
    std::uint32_t max_datagram_rate = 0;
    std::optional<std::uint64_t> max_datagram_bytes = {};
    std::uint32_t busy_poll_microseconds = 0;
    // Zero: one per processor the process may use.
    std::uint32_t workers = 0;
    // Both or neither.
    std::optional<std::string> tls_cert = {};
    std::optional<std::string> tls_key = {};
    // A UDP address; WebTransport is off without it.
    std::optional<std::string> webtransport_listen = {};
    bool webtransport_self_signed = false;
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
