#include "app/command_line.hpp"
#include "base/decimal.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

namespace qm {

namespace {

constexpr std::string_view COMMAND_NAME = "quellmarsh-wsbridge";
constexpr std::string_view VERSION = "0.1.0";
constexpr std::string_view ABOUT =
    "WebSocket\u2192UDP bridge in front of one or more ACE servers. Each WS connection announces its "
    "destination via a JSON handshake; binary frames after that carry only [port:u16][payload].";

class Style {
public:
    explicit Style(bool on) : on_(on) {}

    std::string error_label() const { return wrap("\x1b[1;31m", "error:"); }
    std::string heading(std::string_view text) const { return wrap("\x1b[1;4m", text); }
    std::string literal(std::string_view text) const { return wrap("\x1b[1m", text); }
    std::string value(std::string_view text) const { return wrap("\x1b[33m", text); }

private:
    std::string wrap(std::string_view code, std::string_view text) const {
        if (!on_) return std::string(text);
        return fmt::format("{}{}\x1b[0m", code, text);
    }
    bool on_;
};

// ---------------------------------------------------------------------------
// Option values

// The wording users know from other command-line tools' integer options.
constexpr std::string_view EMPTY_INTEGER = "cannot parse integer from empty string";
constexpr std::string_view INVALID_DIGIT = "invalid digit found in string";
constexpr std::string_view TOO_LARGE = "number too large to fit in target type";
constexpr std::string_view TOO_SMALL = "number too small to fit in target type";

Error reason(std::string_view text) { return Error(std::string(text)); }

// Addresses are kept as typed; Config::from_cli judges them.
Result<std::string> as_typed(std::string_view text) { return std::string(text); }

// Parsed as 64-bit first so that a value just outside the 32-bit range is
// reported against that range rather than as an overflow.
Result<std::int32_t> parse_offset(std::string_view text) {
    if (text.empty()) return reason(EMPTY_INTEGER);
    const bool negative = text.front() == '-';
    if (negative || text.front() == '+') text.remove_prefix(1);
    // INT64_MIN's magnitude is one past INT64_MAX.
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const ParsedDecimal magnitude = parse_decimal(text, limit);
    if (magnitude.error == DecimalError::too_large) return reason(negative ? TOO_SMALL : TOO_LARGE);
    if (magnitude.error) return reason(INVALID_DIGIT);  // a lone sign too
    const auto value = negative ? static_cast<std::int64_t>(0 - magnitude.value)
                                : static_cast<std::int64_t>(magnitude.value);
    constexpr std::int64_t MIN = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t MAX = std::numeric_limits<std::int32_t>::max();
    if (value < MIN || value > MAX) return Error(fmt::format("{} is not in {}..={}", value, MIN, MAX));
    return static_cast<std::int32_t>(value);
}

// An unsigned 32-bit count. Unlike the offset, read from the left: digits
// that overflow before a stray character make the value too large rather
// than malformed.
Result<std::uint32_t> parse_count(std::string_view text) {
    if (text.empty()) return reason(EMPTY_INTEGER);
    if (text.front() == '+') text.remove_prefix(1);
    constexpr std::uint64_t LIMIT = std::numeric_limits<std::uint32_t>::max();
    const std::string_view leading_digits = text.substr(0, text.find_first_not_of("0123456789"));
    if (parse_decimal(leading_digits, LIMIT).error == DecimalError::too_large) return reason(TOO_LARGE);
    const ParsedDecimal seconds = parse_decimal(text, LIMIT);
    if (seconds.error) return reason(INVALID_DIGIT);
    return static_cast<std::uint32_t>(seconds.value);
}

// A whole number up to Max; 0 turns its option off.
template <std::uint32_t Max>
Result<std::uint32_t> parse_at_most(std::string_view text) {
    auto value = parse_count(text);
    if (value && *value > Max) return Error(fmt::format("{} is not in 0..={}", *value, Max));
    return value;
}

// A time limit in whole seconds, up to a day.
constexpr auto parse_time_limit = parse_at_most<86400>;
// Microseconds of busy polling, up to a second.
constexpr auto parse_busy_poll = parse_at_most<1'000'000>;
// How long a dropped session waits for its client, up to an hour.
constexpr auto parse_resume_window = parse_at_most<3600>;

// "1048576", "512K", "64M", "2G": powers of 1024, at least one byte.
Result<std::uint64_t> parse_byte_size(std::string_view text) {
    unsigned shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K': case 'k': shift = 10; break;
            case 'M': case 'm': shift = 20; break;
            case 'G': case 'g': shift = 30; break;
            default: break;
        }
        if (shift != 0) text.remove_suffix(1);
    }
    const ParsedDecimal count = parse_decimal(text, std::numeric_limits<std::uint64_t>::max() >> shift);
    if (count.error == DecimalError::too_large) return reason(TOO_LARGE);
    if (count.error) return reason("expected a number of bytes, optionally followed by K, M or G");
    if (count.value == 0) return reason("the budget must be at least one byte");
    return count.value << shift;
}

// A per-connection byte rate: a byte size the datagram buckets can hold.
Result<std::uint64_t> parse_datagram_bytes(std::string_view text) {
    auto bytes = parse_byte_size(text);
    if (bytes && *bytes > DatagramQuota::MAX_RATE)
        return Error(fmt::format("{} is not in 1..={}", *bytes, DatagramQuota::MAX_RATE));
    return bytes;
}

// A row's store: its value, parsed, into its field of Cli.
template <auto Field, auto Parse>
Result<void> assign(std::string_view text, Cli& cli) {
    auto parsed = Parse(text);
    if (!parsed) return std::move(parsed).error();
    cli.*Field = std::move(*parsed);
    return {};
}

// The same for a repeatable option: each value is kept, in order.
template <auto Field, auto Parse>
Result<void> append(std::string_view text, Cli& cli) {
    auto parsed = Parse(text);
    if (!parsed) return std::move(parsed).error();
    (cli.*Field).push_back(std::move(*parsed));
    return {};
}

// ---------------------------------------------------------------------------
// The options

struct Option {
    std::string_view long_name = {};   // without the dashes
    char short_name = 0;               // 0 for none
    std::string_view value_name = {};  // empty for flags
    std::string_view help = {};
    std::string_view default_text = {};
    bool repeatable = false;
    // A value option keeps its value, or gives the reason it cannot; a
    // switch (a flag without `print`) is stored with an empty value.
    Result<void> (*store)(std::string_view value, Cli& cli) = nullptr;
    // A flag (a row without a value name) with this ends parsing with its
    // text on standard output.
    std::string (*print)(std::string_view program, const Style& style) = nullptr;

    constexpr bool is_flag() const { return value_name.empty(); }
};

// A switch's store: on when given.
template <auto Field>
Result<void> switch_on(std::string_view, Cli& cli) {
    cli.*Field = true;
    return {};
}

std::string help_screen(std::string_view program, const Style& style);
std::string version_line(std::string_view, const Style&) { return fmt::format("{} {}\n", COMMAND_NAME, VERSION); }

// In the order the help lists them.
constexpr Option OPTIONS[] = {
    {.long_name = "listen",
     .value_name = "LISTEN",
     .help = "WS listen address (host:port)",
     .default_text = "0.0.0.0:8080",
     .store = assign<&Cli::listen, as_typed>},
    {.long_name = "tls-cert",
     .value_name = "FILE",
     .help = "Serve wss:// with this certificate (PEM, its chain may follow it); needs --tls-key. WebTransport "
             "serves it too, unless --webtransport-self-signed. Both files are read again on SIGHUP",
     .store = assign<&Cli::tls_cert, as_typed>},
    {.long_name = "tls-key",
     .value_name = "FILE",
     .help = "The private key of --tls-cert (PEM)",
     .store = assign<&Cli::tls_key, as_typed>},
    {.long_name = "webtransport-listen",
     .value_name = "WEBTRANSPORT_LISTEN",
     .help = "WebTransport listen address (host:port, a UDP port), served beside the WS listener as https://host:port/ "
             "over HTTP/3, with the same handshake, frames and limits; needs --tls-cert and --tls-key or "
             "--webtransport-self-signed. Off unless given",
     .store = assign<&Cli::webtransport_listen, as_typed>},
    {.long_name = "webtransport-self-signed",
     .help = "Serve WebTransport with a self-signed ECDSA P-256 certificate made at start, valid 13 days and "
             "replaced every 6, for pages that pass its SHA-256 as serverCertificateHashes: the current and the next "
             "one's are logged and served at /webtransport/certificate-hashes on --metrics-listen. With --tls-cert "
             "and --tls-key too, wss keeps those files. Needs --webtransport-listen",
     .store = switch_on<&Cli::webtransport_self_signed>},
    {.long_name = "default-world-port-offset",
     .value_name = "DEFAULT_WORLD_PORT_OFFSET",
     .help = "Default world-port offset relative to the announced login port. Used when a handshake omits "
             "`world_port`. ACE convention is +1",
     .default_text = "1",
     .store = assign<&Cli::default_world_port_offset, parse_offset>},
    {.long_name = "shutdown-grace",
     .value_name = "SECONDS",
     .help = "Seconds that open connections get to end after SIGTERM or SIGINT before they are closed",
     .default_text = "5",
     .store = assign<&Cli::shutdown_grace_seconds, parse_count>},
    {.long_name = "drain-delay",
     .value_name = "SECONDS",
     .help = "Seconds the bridge goes on accepting after SIGTERM or SIGINT, so that a balancer can stop sending "
             "it new clients, before it closes its listener and its connections",
     .default_text = "0",
     .store = assign<&Cli::drain_delay_seconds, parse_time_limit>},
    {.long_name = "close-spread",
     .value_name = "SECONDS",
     .help = "Seconds over which the stop's closes (1001) go out, evenly, so that clients do not all reconnect "
             "at once; --shutdown-grace counts from the end of the spread. 0: all at once",
     .default_text = "0",
     .store = assign<&Cli::close_spread_seconds, parse_time_limit>},
    {.long_name = "allow-target",
     .value_name = "TARGET",
     .help = "Relay only to this IP prefix and port range, e.g. 203.0.113.0/24:9000-9010 or [2001:db8::]/48:9000. "
             "Repeatable; without it, every destination is allowed",
     .repeatable = true,
     .store = append<&Cli::allow_targets, TargetRule::parse>},
    {.long_name = "allow-origin",
     .value_name = "ORIGIN",
     .help = "Accept browser pages only from this origin, e.g. https://game.example.com. Repeatable; requests "
             "without an Origin header are accepted; without it, every origin is allowed",
     .repeatable = true,
     .store = append<&Cli::allow_origins, Origin::parse>},
    {.long_name = "metrics-listen",
     .value_name = "METRICS_LISTEN",
     .help = "Prometheus metrics listen address (host:port), served at /metrics; off unless given",
     .store = assign<&Cli::metrics_listen, as_typed>},
    {.long_name = "max-buffered-input",
     .value_name = "BYTES",
     .help = "Memory that incoming messages not yet complete may hold, across all connections; a message that "
             "does not fit fails its connection. Bytes, or with a K, M or G suffix (powers of 1024)",
     .default_text = "a quarter of the memory available",
     .store = assign<&Cli::max_buffered_input, parse_byte_size>},
    {.long_name = "handshake-timeout",
     .value_name = "SECONDS",
     .help = "Seconds a connection gets from accept until its handshake reply has been sent: the upgrade, the "
             "hello and the host lookup together. 0: no limit",
     .default_text = "0",
     .store = assign<&Cli::handshake_timeout_seconds, parse_time_limit>},
    {.long_name = "ping-interval",
     .value_name = "SECONDS",
     .help = "Seconds of silence from a relaying client after which it is sent a ping, and again after each "
             "further interval. 0: no pings",
     .default_text = "0",
     .store = assign<&Cli::ping_interval_seconds, parse_time_limit>},
    {.long_name = "idle-timeout",
     .value_name = "SECONDS",
     .help = "Seconds of silence from a relaying client after which its connection is closed; greater than "
             "--ping-interval. 0: no limit",
     .default_text = "0",
     .store = assign<&Cli::idle_timeout_seconds, parse_time_limit>},
    {.long_name = "resume-window",
     .value_name = "SECONDS",
     .help = "Seconds a relaying session outlives a connection that drops without a close, so that its client can "
             "reconnect and take it over with the token of its handshake reply. 0: off",
     .default_text = "0",
     .store = assign<&Cli::resume_window_seconds, parse_resume_window>},
    {.long_name = "max-connections",
     .value_name = "N",
     .help = "Open connections at most; one beyond them is closed at once, unanswered. 0: no limit",
     .default_text = "0",
     .store = assign<&Cli::max_connections, parse_count>},
    {.long_name = "max-connections-per-ip",
     .value_name = "N",
     .help = "Open connections at most from one client address (IPv6: one /64), the real client's behind "
             "--proxy-protocol or a --trusted-proxy; one beyond them is closed at once, unanswered. 0: no limit",
     .default_text = "0",
     .store = assign<&Cli::max_connections_per_ip, parse_count>},
    {.long_name = "max-datagram-rate",
     .value_name = "N",
     .help = "Datagrams per second each connection may send to its game server, with a second's worth at once; "
             "one over is dropped and counted, the connection goes on. 0: no limit",
     .default_text = "0",
     .store = assign<&Cli::max_datagram_rate, parse_count>},
    {.long_name = "max-datagram-bytes",
     .value_name = "BYTES",
     .help = "Payload bytes per second each connection may send to its game server, with a second's worth at "
             "once; a datagram over it is dropped and counted. Bytes, or with a K, M or G suffix (powers of 1024); "
             "no limit unless given",
     .store = assign<&Cli::max_datagram_bytes, parse_datagram_bytes>},
    {.long_name = "proxy-protocol",
     .help = "Every connection begins with a PROXY protocol header (version 1 or 2), as a load balancer sends it; "
             "the client address it carries is the peer. Only behind a balancer that always sends one",
     .store = switch_on<&Cli::proxy_protocol>},
    {.long_name = "trusted-proxy",
     .value_name = "PREFIX",
     .help = "A proxy of yours, as an IP prefix (127.0.0.1/32, 10.0.0.0/8, [fd00::]/8): from a peer inside it, the "
             "client's address is taken from X-Forwarded-For or Forwarded. Repeatable; name only proxies you run",
     .repeatable = true,
     .store = append<&Cli::trusted_proxies, IpPrefix::parse>},
    {.long_name = "busy-poll",
     .value_name = "MICROSECONDS",
     .help = "After handling events, a worker keeps polling its sockets this long without sleeping before it "
             "blocks: lower latency, for CPU spent spinning whenever traffic pauses. 0: off",
     .default_text = "0",
     .store = assign<&Cli::busy_poll_microseconds, parse_busy_poll>},
    {.long_name = "workers",
     .value_name = "N",
     .help = "Worker threads, each with an event loop and a listener of its own. 0: one per processor the bridge "
             "may run on (its CPU affinity, under its cgroup's CPU quota)",
     .default_text = "0",
     .store = assign<&Cli::workers, parse_count>},
    {.long_name = "help", .short_name = 'h', .help = "Print help", .print = help_screen},
    {.long_name = "version", .short_name = 'V', .help = "Print version", .print = version_line},
};

// Only flags have short forms: the parser reads a short cluster by its first
// letter alone. (Whether a row's function is set cannot be checked here: the
// sanitizer builds do not fold a function's address at compile time.)
static_assert(std::ranges::all_of(OPTIONS, [](const Option& o) { return o.is_flag() || !o.short_name; }));

template <class Matches>
const Option* find_option(Matches matches) {
    const auto found = std::ranges::find_if(OPTIONS, matches);
    return found == std::end(OPTIONS) ? nullptr : found;
}

// ---------------------------------------------------------------------------
// Help and errors

std::string program_name(std::span<const std::string_view> args) {
    if (args.empty()) return std::string(COMMAND_NAME);
    std::string_view path = args[0];
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    // The name goes into text we print; a broken or empty one is replaced.
    if (path.empty() || !valid_utf8(path)) return std::string(COMMAND_NAME);
    return std::string(path);
}

std::string usage_line(std::string_view program, const Style& style) {
    return fmt::format("{} {} [OPTIONS]", style.heading("Usage:"), program);
}

// Help text sits on its own line under each option: the offset's help is too
// long for a two-column layout, and mixed layouts read badly.
std::string help_screen(std::string_view program, const Style& style) {
    std::string out =
        fmt::format("{}\n\n{}\n\n{}\n", ABOUT, usage_line(program, style), style.heading("Options:"));
    for (const Option& option : OPTIONS) {
        if (&option != OPTIONS) out += '\n';
        const std::string long_form = style.literal(fmt::format("--{}", option.long_name));
        if (option.short_name)
            out += fmt::format("  {}, {}", style.literal(fmt::format("-{}", option.short_name)), long_form);
        else
            out += fmt::format("      {}", long_form);
        if (!option.is_flag()) out += fmt::format(" <{}>", option.value_name);
        out += fmt::format("\n          {}", option.help);
        if (!option.default_text.empty()) out += fmt::format(" [default: {}]", option.default_text);
        out += '\n';
    }
    return out;
}

struct ParseFailure {
    std::string message;  // styled, without the "error: " label
    std::string tip;      // styled tip line(s) without the final line feed, or empty
};

std::string error_report(const ParseFailure& failure, std::string_view program, const Style& style) {
    std::string out = fmt::format("{} {}\n", style.error_label(), failure.message);
    if (!failure.tip.empty()) out += failure.tip + "\n";
    out += fmt::format("\n{}\n\nFor more information, try '{}'.\n", usage_line(program, style),
                       style.literal("--help"));
    return out;
}

// An option as errors name it: its long form, and its value's name if it takes one.
std::string option_form(const Option& option, const Style& style) {
    return style.literal(option.is_flag() ? fmt::format("--{}", option.long_name)
                                          : fmt::format("--{} <{}>", option.long_name, option.value_name));
}

// A following argument that looks like an option is not taken as a value;
// a lone "-" is an ordinary value.
bool looks_like_option(std::string_view arg) {
    return arg.size() > 1 && arg.front() == '-';
}

}  // namespace

std::variant<Cli, CliExit> parse_command_line(std::span<const std::string_view> args, bool stdout_color,
                                              bool stderr_color) {
    const std::string program = program_name(args);
    const Style out_style(stdout_color);
    const Style err_style(stderr_color);

    auto fail = [&](ParseFailure failure) { return CliExit{2, {}, error_report(failure, program, err_style)}; };
    auto unexpected = [&](std::string_view arg) {
        return fail({fmt::format("unexpected argument '{}' found", err_style.value(arg)), {}});
    };
    auto invalid_utf8 = [&] { return fail({"invalid UTF-8 was detected in one or more arguments", {}}); };

    Cli cli;
    std::array<bool, std::size(OPTIONS)> seen{};
    bool options_ended = false;

    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (!valid_utf8(arg)) return invalid_utf8();
        if (options_ended || !looks_like_option(arg)) return unexpected(arg);
        if (arg == "--") {
            options_ended = true;
            continue;
        }

        const Option* option = nullptr;
        std::optional<std::string_view> attached;
        if (!arg.starts_with("--")) {
            // Only flags have short forms, and a flag ends parsing, so the
            // first letter of a cluster decides.
            option = find_option([&](const Option& o) { return o.short_name && o.short_name == arg[1]; });
        } else {
            std::string_view name = arg.substr(2);
            if (const auto eq = name.find('='); eq != std::string_view::npos) {
                attached = name.substr(eq + 1);
                name = name.substr(0, eq);
            }
            option = find_option([&](const Option& o) { return o.long_name == name; });
        }
        // "--help=x" carries a value a flag cannot take: unknown, like any other.
        if (!option || (option->is_flag() && attached)) return unexpected(arg);
        if (option->print) return CliExit{0, option->print(program, out_style), {}};

        const std::string shown = option_form(*option, err_style);
        bool& seen_before = seen[static_cast<std::size_t>(option - OPTIONS)];
        if (seen_before && !option->repeatable)
            return fail({fmt::format("the argument '{}' cannot be used multiple times", shown), {}});
        seen_before = true;
        if (option->is_flag()) {
            (void)option->store({}, cli);
            continue;
        }

        std::string_view value;
        if (attached) {
            value = *attached;
        } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
            value = args[++i];
            if (!valid_utf8(value)) return invalid_utf8();
        } else {
            // The likely slip is a negative offset given as its own argument;
            // point at the form that works.
            std::string tip;
            if (i + 1 < args.size() && args[i + 1].size() > 1 && args[i + 1][1] >= '0' && args[i + 1][1] <= '9') {
                tip = fmt::format("  tip: to pass '{}' as a value, use '{}'", err_style.value(args[i + 1]),
                                  err_style.literal(fmt::format("--{}={}", option->long_name, args[i + 1])));
            }
            return fail({fmt::format("a value is required for '{}' but none was supplied", shown), tip});
        }

        if (auto stored = option->store(value, cli); !stored) {
            return fail({fmt::format("invalid value '{}' for '{}': {}", err_style.value(value), shown,
                                     stored.error().one_line()),
                         {}});
        }
    }
    const auto shown_option = [&](std::string_view name) {
        return option_form(*find_option([&](const Option& o) { return o.long_name == name; }), err_style);
    };
    // Either file is useless without the other.
    if (cli.tls_cert.has_value() != cli.tls_key.has_value()) {
        const bool has_cert = cli.tls_cert.has_value();
        return fail({fmt::format("the argument '{}' requires '{}'", shown_option(has_cert ? "tls-cert" : "tls-key"),
                                 shown_option(has_cert ? "tls-key" : "tls-cert")),
                     {}});
    }
    // The self-signed certificate is WebTransport's alone, and WebTransport
    // needs a certificate of one kind or the other.
    if (cli.webtransport_self_signed && !cli.webtransport_listen)
        return fail({fmt::format("the argument '{}' requires '{}'", shown_option("webtransport-self-signed"),
                                 shown_option("webtransport-listen")),
                     {}});
    if (cli.webtransport_listen && !cli.tls_cert && !cli.webtransport_self_signed)
        return fail({fmt::format("the argument '{}' requires '{}' and '{}', or '{}'",
                                 shown_option("webtransport-listen"), shown_option("tls-cert"),
                                 shown_option("tls-key"), shown_option("webtransport-self-signed")),
                     {}});
    // Pings keep an idle connection alive only if they come before its end.
    if (cli.idle_timeout_seconds != 0 && cli.idle_timeout_seconds <= cli.ping_interval_seconds) {
        return fail({fmt::format("invalid value '{}' for '{}': must be greater than --ping-interval ({})",
                                 err_style.value(std::to_string(cli.idle_timeout_seconds)),
                                 shown_option("idle-timeout"), cli.ping_interval_seconds),
                     {}});
    }
    return cli;
}

}  // namespace qm
