#include "app/command_line.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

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

struct OptionDef {
    std::string_view long_name;   // without the dashes
    std::string_view short_name;  // with its dash, or empty
    std::string_view value_name;  // empty for flags
    std::string_view help;
    std::string_view default_value;
    bool repeatable = false;

    // The form error messages use: "--listen <LISTEN>".
    std::string display() const {
        if (value_name.empty()) return fmt::format("--{}", long_name);
        return fmt::format("--{} <{}>", long_name, value_name);
    }
};

constexpr OptionDef LISTEN_OPTION{"listen", "", "LISTEN", "WS listen address (host:port)", "0.0.0.0:8080"};
constexpr OptionDef OFFSET_OPTION{
    "default-world-port-offset", "", "DEFAULT_WORLD_PORT_OFFSET",
    "Default world-port offset relative to the announced login port. Used when a handshake omits "
    "`world_port`. ACE convention is +1",
    "1"};
constexpr OptionDef GRACE_OPTION{
    "shutdown-grace", "", "SECONDS",
    "Seconds that open connections get to end after SIGTERM or SIGINT before they are closed", "5"};
constexpr OptionDef ALLOW_TARGET_OPTION{
    "allow-target", "", "TARGET",
    "Relay only to this IP prefix and port range, e.g. 203.0.113.0/24:9000-9010 or [2001:db8::]/48:9000. "
    "Repeatable; without it, every destination is allowed",
    "", true};
constexpr OptionDef ALLOW_ORIGIN_OPTION{
    "allow-origin", "", "ORIGIN",
    "Accept browser pages only from this origin, e.g. https://game.example.com. Repeatable; requests without "
    "an Origin header are accepted; without it, every origin is allowed",
    "", true};
constexpr OptionDef METRICS_LISTEN_OPTION{"metrics-listen", "", "METRICS_LISTEN",
                                          "Prometheus metrics listen address (host:port), served at /metrics; "
                                          "off unless given",
                                          ""};
constexpr OptionDef MAX_BUFFERED_INPUT_OPTION{
    "max-buffered-input", "", "BYTES",
    "Memory that incoming messages not yet complete may hold, across all connections; a message that does not "
    "fit fails its connection. Bytes, or with a K, M or G suffix (powers of 1024)",
    "a quarter of the memory available"};
constexpr OptionDef HELP_OPTION{"help", "-h", "", "Print help", ""};
constexpr OptionDef VERSION_OPTION{"version", "-V", "", "Print version", ""};
constexpr OptionDef OPTIONS[] = {LISTEN_OPTION,         OFFSET_OPTION,         GRACE_OPTION,
                                 ALLOW_TARGET_OPTION,   ALLOW_ORIGIN_OPTION,   METRICS_LISTEN_OPTION,
                                 MAX_BUFFERED_INPUT_OPTION, HELP_OPTION,       VERSION_OPTION};
// The options that take a value, in the order above.
constexpr std::size_t VALUE_OPTIONS = 7;

std::string program_name(std::span<const std::string_view> args) {
    if (args.empty()) return std::string(COMMAND_NAME);
    std::string_view path = args[0];
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    // The name goes into text we print; a broken or empty one is replaced.
    if (path.empty() || !valid_utf8(path)) return std::string(COMMAND_NAME);
    return std::string(path);
}

std::string usage_line(std::string_view prog, const Style& style) {
    return fmt::format("{} {} [OPTIONS]", style.heading("Usage:"), prog);
}

// Help text sits on its own line under each option: the offset's help is too
// long for a two-column layout, and mixed layouts read badly.
std::string help_screen(std::string_view prog, const Style& style) {
    std::string out = fmt::format("{}\n\n{}\n\n{}\n", ABOUT, usage_line(prog, style), style.heading("Options:"));
    bool first = true;
    for (const OptionDef& opt : OPTIONS) {
        if (!first) out += '\n';
        first = false;
        const std::string long_form = style.literal(fmt::format("--{}", opt.long_name));
        if (opt.short_name.empty())
            out += fmt::format("      {}", long_form);
        else
            out += fmt::format("  {}, {}", style.literal(opt.short_name), long_form);
        if (!opt.value_name.empty()) out += fmt::format(" <{}>", opt.value_name);
        out += fmt::format("\n          {}", opt.help);
        if (!opt.default_value.empty()) out += fmt::format(" [default: {}]", opt.default_value);
        out += '\n';
    }
    return out;
}

struct ParseFailure {
    std::string message;  // styled, without the "error: " label
    std::string tip;      // styled tip line(s) without the final line feed, or empty
};

std::string error_report(const ParseFailure& failure, std::string_view prog, const Style& style) {
    std::string out = fmt::format("{} {}\n", style.error_label(), failure.message);
    if (!failure.tip.empty()) out += failure.tip + "\n";
    out += fmt::format("\n{}\n\nFor more information, try '{}'.\n", usage_line(prog, style), style.literal("--help"));
    return out;
}

// Mirrors the usual integer-parser reasons so users see familiar wording.
// Parsed as 64-bit first so that a value just outside the 32-bit range is
// reported against that range rather than as an overflow.
std::variant<std::int32_t, std::string> parse_offset(std::string_view text) {
    if (text.empty()) return std::string("cannot parse integer from empty string");
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::string("invalid digit found in string");
    for (char c : digits)
        if (c < '0' || c > '9') return std::string("invalid digit found in string");

    // Accumulate the magnitude; INT64_MIN's magnitude is one past INT64_MAX.
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    for (char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10)
            return std::string(negative ? "number too small to fit in target type"
                                        : "number too large to fit in target type");
        magnitude = magnitude * 10 + digit;
    }
    const std::int64_t value =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return fmt::format("{} is not in {}..={}", value, std::numeric_limits<std::int32_t>::min(),
                           std::numeric_limits<std::int32_t>::max());
    return static_cast<std::int32_t>(value);
}

// "1048576", "512K", "64M", "2G": powers of 1024, at least one byte.
std::variant<std::uint64_t, std::string> parse_byte_size(std::string_view text) {
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K': case 'k': unit = std::uint64_t{1} << 10; break;
            case 'M': case 'm': unit = std::uint64_t{1} << 20; break;
            case 'G': case 'g': unit = std::uint64_t{1} << 30; break;
            default: break;
        }
        if (unit != 1) text.remove_suffix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::string("expected a number of bytes, optionally followed by K, M or G");
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::string("number too large to fit in target type");
        value = value * 10 + digit;
    }
    if (value > std::numeric_limits<std::uint64_t>::max() / unit)
        return std::string("number too large to fit in target type");
    if (value == 0) return std::string("the budget must be at least one byte");
    return value * unit;
}

// An unsigned 32-bit count, with the same reasons as the offset's parser.
std::variant<std::uint32_t, std::string> parse_seconds(std::string_view text) {
    if (text.empty()) return std::string("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::string("invalid digit found in string");
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::string("invalid digit found in string");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::string("number too large to fit in target type");
    }
    return static_cast<std::uint32_t>(value);
}

// A following argument that looks like an option is not taken as a value;
// a lone "-" is an ordinary value.
bool looks_like_option(std::string_view arg) {
    return arg.size() > 1 && arg.front() == '-';
}

}  // namespace

std::variant<Cli, CliExit> parse_command_line(std::span<const std::string_view> args, bool stdout_color,
                                              bool stderr_color) {
    const std::string prog = program_name(args);
    const Style out_style(stdout_color);
    const Style err_style(stderr_color);

    auto fail = [&](ParseFailure failure) { return CliExit{2, {}, error_report(failure, prog, err_style)}; };
    auto unexpected = [&](std::string_view arg) {
        return fail({fmt::format("unexpected argument '{}' found", err_style.value(arg)), {}});
    };
    auto invalid_utf8 = [&] { return fail({"invalid UTF-8 was detected in one or more arguments", {}}); };
    auto help = [&] { return CliExit{0, help_screen(prog, out_style), {}}; };
    auto version = [&] { return CliExit{0, fmt::format("{} {}\n", COMMAND_NAME, VERSION), {}}; };

    Cli cli;
    std::array<bool, VALUE_OPTIONS> seen{};
    bool options_ended = false;

    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (!valid_utf8(arg)) return invalid_utf8();
        if (options_ended || !looks_like_option(arg)) return unexpected(arg);
        if (arg == "--") {
            options_ended = true;
            continue;
        }

        if (!arg.starts_with("--")) {
            // Only flags have short forms, and either one ends parsing, so the
            // first letter of a cluster decides.
            if (arg[1] == 'h') return help();
            if (arg[1] == 'V') return version();
            return unexpected(arg);
        }

        const std::string_view body = arg.substr(2);
        const auto eq = body.find('=');
        const std::string_view name = body.substr(0, eq);
        std::optional<std::string_view> attached;
        if (eq != std::string_view::npos) attached = body.substr(eq + 1);

        // "--help=x" carries a value a flag cannot take: unknown, like any other.
        if (name == HELP_OPTION.long_name && !attached) return help();
        if (name == VERSION_OPTION.long_name && !attached) return version();

        const auto found = std::find_if(OPTIONS, OPTIONS + VALUE_OPTIONS,
                                        [&](const OptionDef& o) { return o.long_name == name; });
        if (found == OPTIONS + VALUE_OPTIONS) return unexpected(arg);
        const OptionDef* opt = found;

        const std::string shown = err_style.literal(opt->display());
        auto& seen_before = seen[static_cast<std::size_t>(found - OPTIONS)];
        if (seen_before && !opt->repeatable)
            return fail({fmt::format("the argument '{}' cannot be used multiple times", shown), {}});
        seen_before = true;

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
                                  err_style.literal(fmt::format("--{}={}", opt->long_name, args[i + 1])));
            }
            return fail({fmt::format("a value is required for '{}' but none was supplied", shown), tip});
        }

        const auto invalid = [&](std::string_view reason) {
            return fail({fmt::format("invalid value '{}' for '{}': {}", err_style.value(value), shown, reason), {}});
        };
        if (opt->long_name == LISTEN_OPTION.long_name) {
            cli.listen = std::string(value);
        } else if (opt->long_name == GRACE_OPTION.long_name) {
            auto parsed = parse_seconds(value);
            if (auto* reason = std::get_if<std::string>(&parsed)) return invalid(*reason);
            cli.shutdown_grace_seconds = std::get<std::uint32_t>(parsed);
        } else if (opt->long_name == OFFSET_OPTION.long_name) {
            auto parsed = parse_offset(value);
            if (auto* reason = std::get_if<std::string>(&parsed)) return invalid(*reason);
            cli.default_world_port_offset = std::get<std::int32_t>(parsed);
        } else if (opt->long_name == ALLOW_TARGET_OPTION.long_name) {
            auto rule = TargetRule::parse(value);
            if (!rule) return invalid(rule.error().one_line());
            cli.allow_targets.push_back(*rule);
        } else if (opt->long_name == ALLOW_ORIGIN_OPTION.long_name) {
            auto origin = Origin::parse(value);
            if (!origin) return invalid(origin.error().one_line());
            cli.allow_origins.push_back(std::move(*origin));
        } else if (opt->long_name == MAX_BUFFERED_INPUT_OPTION.long_name) {
            auto parsed = parse_byte_size(value);
            if (auto* reason = std::get_if<std::string>(&parsed)) return invalid(*reason);
            cli.max_buffered_input = std::get<std::uint64_t>(parsed);
        } else {
            cli.metrics_listen = std::string(value);
        }
    }
    return cli;
}

}  // namespace qm
