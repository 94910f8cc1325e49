#pragma once

#include "base/log_peer.hpp"
#include "base/log_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace qm::log {

// Most severe first; `off` passes nothing.
enum class Level : std::uint8_t { off = 0, error, warn, info, debug, trace };

// Every line of the program carries this target.
inline constexpr std::string_view TARGET = "quellmarsh_wsbridge::bridge";

struct Directive {
    std::optional<std::string> name;  // none: every target
    Level level;
};

struct Filter {
    std::vector<Directive> directives;
    std::optional<std::regex> message_regex;

    // Parses the log-filter variable's value. Problems go to `warnings`
    // (the text between "warning: " and ", ignoring it").
    static Filter parse(std::string_view value, std::vector<std::string>& warnings);

    // The most verbose level any directive allows.
    Level max_level() const;
    // Longest matching name decides; no match drops the record.
    bool enabled(Level level, std::string_view target) const;
    // Applies the message regex, if any.
    bool message_passes(std::string_view message) const;
};

// The lowercase name the filter takes, as JSON lines give the level.
std::string_view level_name(Level level);

enum class ColorChoice { always, never, automatic };
ColorChoice parse_color_choice(const char* log_style_value);

// Reads one environment variable; nullptr when unset. Injected for tests.
using EnvLookup = std::function<const char*(const char*)>;

// The automatic colour rules, judged for a stream that is (or is not) a terminal.
bool auto_color(const EnvLookup& env, bool stream_is_terminal);
bool use_color(ColorChoice choice, const EnvLookup& env, bool stream_is_terminal);

// Where standard error goes. The journal stamps each entry itself, and reads
// an entry's priority from a syslog "<N>" prefix at the start of its line.
enum class Sink { stream, journal };

// The device and inode of an open file, as fstat(2) gives them.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// Whether a stream is the one the service manager connected to the journal:
// JOURNAL_STREAM holds "<device>:<inode>" of it. A stream redirected
// elsewhere by a child's caller no longer matches, and neither does an
// unreadable value or a stream fstat could not see (nullopt).
bool is_journal_stream(const EnvLookup& env, std::optional<FileIdentity> stream);

// The syslog priority prefix of a level: "<3>" error, "<4>" warn, "<6>" info,
// "<7>" debug and trace.
std::string_view priority_prefix(Level level);

// The line form, from QUELLMARSH_LOG_FORMAT: unset or empty is text;
// nullopt for any value but "text" and "json".
enum class Format { text, json };
std::optional<Format> parse_format(const char* log_format_value);

// "2025-03-01T14:05:09Z"
void append_timestamp(std::string& out, std::time_t when);

// One complete line, line feed included. For the journal it begins with the
// level's priority prefix in place of the timestamp, and so does each
// continuation line, so that no part of a record is filed at another priority.
std::string format_line(std::time_t when, Level level, std::string_view target, std::string_view message,
                        bool color, Sink sink = Sink::stream);

// One JSON object on one line: "ts", "level", "target", for a connection's
// line "peer" and, when a proxy named one, "client", then "msg", the
// message as write() shows it, line feeds escaped. No colour, ever. For the
// journal the priority prefix opens it, which journald takes off; "ts" stays
// so that every object has the same fields.
std::string format_json_line(std::time_t when, Level level, std::string_view target, const Peer* peer,
                             std::string_view message, Sink sink = Sink::stream);

// Reads QUELLMARSH_LOG, QUELLMARSH_LOG_FORMAT, QUELLMARSH_LOG_STYLE and
// JOURNAL_STREAM, prints filter warnings on standard error and installs the
// process-wide logger.
void init_from_env();

// Writes text made outside the line format, such as a start-up error report,
// whole: as text, for the journal each of its lines with the priority prefix
// of `level`; as JSON, one object whose message is the text (escaped as
// write() escapes it) without its final line feed.
void write_unformatted(Level level, std::string_view text);

// The line form installed.
Format format();

// Highest level the filter lets through for any target.
Level max_level();
// The fast check made before a record is formatted.
bool enabled(Level level);
// Formats and writes one record that passed enabled(). The message is
// escaped and bounded as a whole first (see append_escaped), so that outside
// text a call site let through raw still cannot forge or flood a line; the
// filter's regex sees it as written.
void write(Level level, std::string_view message);
// The same for a connection's line. The regex sees "[peer] message", as a
// text line writes it.
void write(Level level, const Peer& peer, std::string_view message);

}  // namespace qm::log

// Arguments of a suppressed line are never evaluated.
#define QM_LOG(level, ...)                                                  \
    do {                                                                    \
        if (::qm::log::enabled(level))                                      \
            ::qm::log::write((level), ::fmt::format(__VA_ARGS__));          \
    } while (0)

// A connection's line: `peer` is a log::Peer, evaluated only when the line is written.
#define QM_PEER_LOG(level, peer, ...)                                       \
    do {                                                                    \
        if (::qm::log::enabled(level))                                      \
            ::qm::log::write((level), (peer), ::fmt::format(__VA_ARGS__));  \
    } while (0)

#define QM_WARN(...) QM_LOG(::qm::log::Level::warn, __VA_ARGS__)
#define QM_INFO(...) QM_LOG(::qm::log::Level::info, __VA_ARGS__)
#define QM_DEBUG(...) QM_LOG(::qm::log::Level::debug, __VA_ARGS__)
#define QM_TRACE(...) QM_LOG(::qm::log::Level::trace, __VA_ARGS__)

#define QM_PEER_WARN(peer, ...) QM_PEER_LOG(::qm::log::Level::warn, peer, __VA_ARGS__)
#define QM_PEER_INFO(peer, ...) QM_PEER_LOG(::qm::log::Level::info, peer, __VA_ARGS__)
#define QM_PEER_DEBUG(peer, ...) QM_PEER_LOG(::qm::log::Level::debug, peer, __VA_ARGS__)
#define QM_PEER_TRACE(peer, ...) QM_PEER_LOG(::qm::log::Level::trace, peer, __VA_ARGS__)
