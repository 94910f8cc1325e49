/*
 * Filters log records, formats them as text or JSON and writes them to standard error.
 * init_from_env() reads the settings from the environment and publishes them in atomics, which
 * later records read without a lock. Both write() overloads go through write_record(), which
 * escapes the message, applies the regex and formats the line, then to write_stderr(), where a
 * mutex keeps lines apart. That path does not check the level: enabled() is the separate test for
 * it.
 */
#include "base/log.hpp"
#include "base/decimal.hpp"
#include "base/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

namespace qm::log {

namespace {

// This table and the three after it are indexed by the numeric value of Level, so their order must
// follow the enum, from off at 0 to trace at 5.
constexpr std::array<std::string_view, 6> LEVEL_NAMES = {"off", "error", "warn", "info", "debug", "trace"};
constexpr std::array<std::string_view, 6> LEVEL_LABELS = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
constexpr std::array<std::string_view, 6> LEVEL_COLORS = {"", "\x1b[1;31m", "\x1b[33m",
                                                          "\x1b[32m", "\x1b[34m", "\x1b[36m"};
// Syslog priorities: err, warning, info and debug (trace has none finer).
constexpr std::array<std::string_view, 6> PRIORITY_PREFIXES = {"<6>", "<3>", "<4>", "<6>", "<7>", "<7>"};
constexpr std::string_view BRACKET_COLOR = "\x1b[90m";
constexpr std::string_view RESET = "\x1b[0m";

// Only ASCII capitals in the input are lowered, and whole names must match: "WARN" gives warn,
// while "warning" gives nothing. The index of the match is the Level value itself.
std::optional<Level> parse_level(std::string_view text) {
    for (std::size_t i = 0; i < LEVEL_NAMES.size(); ++i) {
        const std::string_view name = LEVEL_NAMES[i];
        const bool same = std::equal(text.begin(), text.end(), name.begin(), name.end(), [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        });
        if (same) return static_cast<Level>(i);
    }
    return std::nullopt;
}

// The result is a view into `s`, so it lives no longer than the text behind it. Input of blanks
// alone gives an empty view.
std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// A later directive for the same target replaces the earlier one.
void set_directive(std::vector<Directive>& directives, std::optional<std::string> name, Level level) {
    for (Directive& d : directives) {
        // Two empty optionals compare equal, so the default without a name has a single slot too:
        // "info,debug" leaves just debug.
        if (d.name == name) {
            d.level = level;
            return;
        }
    }
    directives.push_back({std::move(name), level});
}


bool non_empty(const char* value) {
    return value != nullptr && *value != '\0';
}

// The process-wide logger. Until init_from_env() runs, records behave as under
// the default filter "info" with colour off, so tools and tests can log.
// Everything except the mutex is written only by init_from_env(), before any
// other thread exists.
constinit std::atomic<Level> g_target_level{Level::info};
// The most verbose level of any directive, whatever its target. enabled() tests g_target_level
// instead, which holds for TARGET alone.
constinit std::atomic<Level> g_max_level{Level::info};
constinit std::atomic<bool> g_color{false};
constinit std::atomic<Sink> g_sink{Sink::stream};
constinit std::atomic<Format> g_format{Format::text};
// On the heap and never destroyed at exit: worker threads may still be logging
// while the process exits.
constinit std::atomic<const Filter*> g_filter{nullptr};
constinit std::mutex g_stderr_mutex;

void write_stderr(std::string_view text) {
    std::lock_guard lock(g_stderr_mutex);
    // One write per line keeps lines from different threads whole; if it
    // fails or falls short there is nowhere left to report that.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

// `text` with `prefix` before each of its lines.
std::string with_line_prefix(std::string_view prefix, std::string_view text) {
    std::string out;
    out.reserve(text.size() + prefix.size());
    // The prefix waits for the next character instead of following a newline at once: "a\nb\n"
    // with "<4>" becomes "<4>a\n<4>b\n", with no stray prefix at the end, and empty text stays
    // empty.
    bool line_start = true;
    for (char c : text) {
        if (line_start) out += prefix;
        out += c;
        line_start = c == '\n';
    }
    return out;
}

std::optional<FileIdentity> identity_of(int fd) {
    struct stat st {};
    // Without an identity, is_journal_stream() answers no and the plain stream form is used.
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The most verbose level the filter lets through for one target.
Level level_for(const Filter& filter, std::string_view target) {
    // Going from the most verbose level down, the first one let through is the answer, because
    // enabled() accepts every level up to that of the chosen directive.
    for (Level level : {Level::trace, Level::debug, Level::info, Level::warn, Level::error})
        if (filter.enabled(level, target)) return level;
    return Level::off;
}

}  // namespace

// Reads comma-separated directives, then an optional regex after a slash. "warn,net=debug/timeout"
// gives warn by default, debug for targets starting with "net", and only messages that contain
// "timeout". Faulty parts are left out with a warning added for the caller to print, so a usable
// filter always comes back.
Filter Filter::parse(std::string_view value, std::vector<std::string>& warnings) {
    Filter filter;
    std::string_view directives_text = value;
    std::optional<std::string_view> regex_text;
    if (const auto slash = value.find('/'); slash != std::string_view::npos) {
        // A second slash discards the whole value, directives included, and leaves errors only. A
        // bad directive further down costs just itself.
        if (value.find('/', slash + 1) != std::string_view::npos) {
            warnings.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", value));
            filter.directives.push_back({std::nullopt, Level::error});
            return filter;
        }
        directives_text = value.substr(0, slash);
        regex_text = value.substr(slash + 1);
    }

    while (!directives_text.empty()) {
        const auto comma = directives_text.find(',');
        // Without a comma, `comma` is npos and substr takes all that is left; the next line then
        // empties the text, which ends the loop.
        const std::string_view directive = trim(directives_text.substr(0, comma));
        directives_text = comma == std::string_view::npos ? std::string_view{} : directives_text.substr(comma + 1);
        if (directive.empty()) continue;

        const auto eq = directive.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is a level if it names one and a target otherwise: "debug" sets the
            // default level, while "net" opens that target up to trace.
            if (const auto level = parse_level(directive))
                set_directive(filter.directives, std::nullopt, *level);
            else
                set_directive(filter.directives, std::string(directive), Level::trace);
            continue;
        }
        if (directive.find('=', eq + 1) != std::string_view::npos) {
            warnings.push_back(fmt::format("invalid logging spec '{}'", directive));
            continue;
        }
        const std::string_view name = trim(directive.substr(0, eq));
        const std::string_view level_text = trim(directive.substr(eq + 1));
        // An empty name is a prefix of every target: the same as no name.
        std::optional<std::string> key;
        if (!name.empty()) key = std::string(name);
        // "net=" means the same as "net" alone: everything up to trace.
        if (level_text.empty()) {
            set_directive(filter.directives, std::move(key), Level::trace);
        } else if (const auto level = parse_level(level_text)) {
            set_directive(filter.directives, std::move(key), *level);
        } else {
            warnings.push_back(fmt::format("invalid logging spec '{}'", level_text));
        }
    }

    // Reached for an empty value, and also when no directive survived: "net=loud" alone gives a
    // warning and then errors only for every target.
    if (filter.directives.empty()) filter.directives.push_back({std::nullopt, Level::error});

    if (regex_text) {
        // The regex constructor throws on a malformed pattern. The optional then stays empty, so
        // the directives still apply and no message is held back by its text.
        try {
            filter.message_regex.emplace(regex_text->begin(), regex_text->end());
        } catch (const std::regex_error& e) {
            warnings.push_back(fmt::format("invalid regex filter - {}", e.what()));
        }
    }
    return filter;
}

// No target gets more than this level, since enabled() picks one directive and never goes above
// its level. An empty list gives off.
Level Filter::max_level() const {
    Level most = Level::off;
    for (const Directive& d : directives) most = std::max(most, d.level);
    return most;
}

// The longest matching name decides, not the most verbose level: under "debug,net=warn" the target
// "net::tcp" gets warn. Names are plain prefixes, so "net" matches "network" as well. With no
// match, nothing passes.
bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    std::size_t best_length = 0;
    for (const Directive& d : directives) {
        const std::string_view name = d.name ? std::string_view(*d.name) : std::string_view{};
        if (!target.starts_with(name)) continue;
        // The null test lets a nameless directive in: its length of 0 is not greater than the
        // initial best_length of 0.
        if (best == nullptr || name.size() > best_length) {
            best = &d;
            best_length = name.size();
        }
    }
    // off sorts below every other level and would pass the comparison, so it is ruled out by name.
    return best != nullptr && level != Level::off && level <= best->level;
}

bool Filter::message_passes(std::string_view message) const {
    // A search, not a full match: the pattern may hit anywhere in the message unless it is
    // anchored.
    return !message_regex || std::regex_search(message.begin(), message.end(), *message_regex);
}

ColorChoice parse_color_choice(const char* log_style_value) {
    if (log_style_value == nullptr) return ColorChoice::automatic;
    const std::string_view value = log_style_value;
    if (value == "always") return ColorChoice::always;
    if (value == "never") return ColorChoice::never;
    return ColorChoice::automatic;
}

// The order of the tests is the precedence: NO_COLOR beats CLICOLOR_FORCE, which beats CLICOLOR=0,
// and only then does the terminal count. The first two count when set to anything but an empty
// string, so CLICOLOR_FORCE=0 forces colour too.
bool auto_color(const EnvLookup& env, bool stream_is_terminal) {
    if (non_empty(env("NO_COLOR"))) return false;
    if (non_empty(env("CLICOLOR_FORCE"))) return true;
    const char* clicolor = env("CLICOLOR");
    if (clicolor != nullptr && std::string_view(clicolor) == "0") return false;
    if (!stream_is_terminal) return false;
    const char* term = env("TERM");
    if (term != nullptr && std::string_view(term) != "dumb") return true;
    // On a terminal with TERM unset or "dumb", a CLICOLOR other than "0", or the mere presence of
    // CI, still turns colour on.
    return clicolor != nullptr || env("CI") != nullptr;
}

bool use_color(ColorChoice choice, const EnvLookup& env, bool stream_is_terminal) {
    switch (choice) {
        case ColorChoice::always: return true;
        case ColorChoice::never: return false;
        case ColorChoice::automatic: break;
    }
    return auto_color(env, stream_is_terminal);
}

// systemd sets JOURNAL_STREAM to the device and inode of the stream it connected, as in "8:1234".
// A child process inherits the variable even when its standard error is redirected, so both
// numbers must match the descriptor in use.
bool is_journal_stream(const EnvLookup& env, std::optional<FileIdentity> stream) {
    const char* value = env("JOURNAL_STREAM");
    if (value == nullptr || !stream) return false;
    const std::string_view text = value;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const ParsedDecimal device = parse_decimal(text.substr(0, colon));
    const ParsedDecimal inode = parse_decimal(text.substr(colon + 1));
    return !device.error && !inode.error && device.value == stream->device && inode.value == stream->inode;
}

std::string_view level_name(Level level) {
    return LEVEL_NAMES[static_cast<std::size_t>(level)];
}

// Unset and empty both mean text. An unknown word gives nullopt, so that init_from_env() can warn
// before it falls back to text.
std::optional<Format> parse_format(const char* log_format_value) {
    if (log_format_value == nullptr) return Format::text;
    const std::string_view value = log_format_value;
    if (value.empty() || value == "text") return Format::text;
    if (value == "json") return Format::json;
    return std::nullopt;
}

void append_timestamp(std::string& out, std::time_t when) {
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    // strftime returns the length without the terminator, 20 for a four-digit year, and append
    // takes just that many characters.
    char stamp[32];
    out.append(stamp, std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc));
}

std::string_view priority_prefix(Level level) {
    return PRIORITY_PREFIXES[static_cast<std::size_t>(level)];
}

std::string format_line(std::time_t when, Level level, std::string_view target, std::string_view message,
                        bool color, Sink sink) {
    const bool journal = sink == Sink::journal;
    const auto index = static_cast<std::size_t>(level);
    const std::string_view label = LEVEL_LABELS[index];
    // Pads labels to five columns: "WARN" leaves one blank, "ERROR" none. The min keeps the offset
    // within the five blanks, as substr throws beyond the end.
    const std::string_view padding = std::string_view("     ").substr(std::min<std::size_t>(label.size(), 5));
    const std::string_view prefix = journal ? priority_prefix(level) : std::string_view{};

    std::string line;
    line.reserve(48 + target.size() + message.size() + (color ? 32 : 0));
    auto styled = [&](std::string_view code, std::string_view text) {
        if (color) line += code;
        line += text;
        if (color) line += RESET;
    };
    line += prefix;
    styled(BRACKET_COLOR, "[");
    // The journal stamps each entry with its own time.
    if (!journal) {
        append_timestamp(line, when);
        line += ' ';
    }
    styled(LEVEL_COLORS[index], label);
    line += padding;
    line += ' ';
    line += target;
    styled(BRACKET_COLOR, "]");
    line += ' ';
    for (char c : message) {
        line += c;
        if (c == '\n') {
            // The journal reads a priority at the start of each line, so a continuation line
            // repeats it ahead of the indent. For the stream sink the prefix is empty.
            line += prefix;
            line += CONTINUATION_INDENT;
        }
    }
    line += '\n';
    return line;
}

void init_from_env() {
    const char* raw = std::getenv("QUELLMARSH_LOG");
    // An unset variable or one that is not UTF-8 means "info". A variable set to an empty string
    // is parsed as it stands and ends up at errors only.
    const std::string_view filter_text = raw != nullptr && valid_utf8(raw) ? std::string_view(raw) : "info";

    const EnvLookup env = [](const char* name) -> const char* { return std::getenv(name); };
    const Sink sink = is_journal_stream(env, identity_of(STDERR_FILENO)) ? Sink::journal : Sink::stream;
    // Stored ahead of the warnings, because write_unformatted() reads the sink to decide on
    // priority prefixes.
    g_sink.store(sink, std::memory_order_relaxed);

    // First, so that the warnings below take the form too.
    const char* format_text = std::getenv("QUELLMARSH_LOG_FORMAT");
    const std::optional<Format> parsed_format = parse_format(format_text);
    const Format form = parsed_format.value_or(Format::text);
    g_format.store(form, std::memory_order_relaxed);

    std::vector<std::string> warnings;
    if (!parsed_format)
        warnings.push_back(fmt::format("unknown log format '{}' (text or json)", escaped(format_text)));
    Filter filter = Filter::parse(filter_text, warnings);
    for (const std::string& warning : warnings)
        write_unformatted(Level::warn, fmt::format("warning: {}, ignoring it\n", warning));

    // JSON lines take no colour. The terminal test is made on standard error, where the records
    // go.
    const bool color = form == Format::text && use_color(parse_color_choice(std::getenv("QUELLMARSH_LOG_STYLE")),
                                                         env, ::isatty(STDERR_FILENO) == 1);

    // Both levels must be worked out before the filter is moved into g_filter below.
    g_target_level.store(level_for(filter, TARGET), std::memory_order_relaxed);
    g_max_level.store(filter.max_level(), std::memory_order_relaxed);
    g_color.store(color, std::memory_order_relaxed);
    // Set-up runs before any connection exists, so nobody can still be using
    // a filter installed earlier (only tests install more than once).
    delete g_filter.exchange(new Filter(std::move(filter)), std::memory_order_acq_rel);
}

Level max_level() {
    return g_max_level.load(std::memory_order_relaxed);
}

// The level for TARGET was worked out at set-up, so this costs one relaxed load and no walk
// through the directives.
bool enabled(Level level) {
    return level != Level::off && level <= g_target_level.load(std::memory_order_relaxed);
}

Format format() {
    return g_format.load(std::memory_order_relaxed);
}

namespace {

// `text` as a log line shows it: in `storage` when that differs, which
// plain text, the usual case, does not.
std::string_view shown(std::string_view text, std::string& storage) {
    // The result views either `text` or `storage`, so both must outlive it. Escaped text is
    // appended, so `storage` has to come in empty.
    if (shows_unchanged(text, MESSAGE_BOUND)) return text;
    append_escaped(storage, text, MESSAGE_BOUND);
    return storage;
}

void write_record(Level level, const Peer* peer, std::string_view message) {
    std::string escaped_message;
    // Escaping comes first, so the regex judges the message as it will be shown.
    message = shown(message, escaped_message);
    const Format form = g_format.load(std::memory_order_relaxed);
    // Acquire pairs with the exchange in init_from_env(), so the filter's contents are visible
    // along with its pointer. It is null until set-up has run, and then no regex applies.
    const Filter* filter = g_filter.load(std::memory_order_acquire);
    const bool regex = filter != nullptr && filter->message_regex.has_value();
    // The message as a text line writes it, which the regex judges in either form.
    std::string text_message;
    // Joining peer and message is skipped for JSON without a regex, where nothing would read the
    // result: the JSON line takes the two separately.
    if (peer && (form == Format::text || regex)) text_message = fmt::format("[{}] {}", *peer, message);
    const std::string_view as_text = peer ? std::string_view(text_message) : message;
    if (regex && !filter->message_passes(as_text)) return;
    const std::time_t now = std::time(nullptr);
    const Sink sink = g_sink.load(std::memory_order_relaxed);
    if (form == Format::json)
        write_stderr(format_json_line(now, level, TARGET, peer, message, sink));
    else
        write_stderr(format_line(now, level, TARGET, as_text, g_color.load(std::memory_order_relaxed), sink));
}

}  // namespace

void write(Level level, std::string_view message) {
    write_record(level, nullptr, message);
}

void write(Level level, const Peer& peer, std::string_view message) {
    write_record(level, &peer, message);
}

// Neither the level nor the regex is applied here. In text form the caller's text goes out
// unescaped, with its own line breaks and no time stamp; in JSON it becomes the message of an
// ordinary record.
void write_unformatted(Level level, std::string_view text) {
    const Sink sink = g_sink.load(std::memory_order_relaxed);
    if (g_format.load(std::memory_order_relaxed) == Format::json) {
        // The final newline ends the caller's line and is no part of the message, so it goes
        // before escaping.
        if (text.ends_with('\n')) text.remove_suffix(1);
        std::string escaped_text;
        write_stderr(format_json_line(std::time(nullptr), level, TARGET, nullptr, shown(text, escaped_text), sink));
    } else if (sink == Sink::journal) {
        write_stderr(with_line_prefix(priority_prefix(level), text));
    } else {
        write_stderr(text);
    }
}

}  // namespace qm::log
