#pragma once

// Text from outside (clients, the network) as a log line shows it: no byte
// of it can start a record of its own, move a terminal's cursor or flood
// the log, while plain short text stays exactly as it came.

#include "base/error.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::log {

// What follows every line feed inside a record.
inline constexpr std::string_view CONTINUATION_INDENT = "    ";

// The room one piece of outside text gets in a log line, in bytes as
// written: an escape counts its whole length, a line feed its indent too.
inline constexpr std::size_t UNTRUSTED_TEXT_BOUND = 256;
// The same for a whole message, at the sink.
inline constexpr std::size_t MESSAGE_BOUND = 16 * 1024;

// Appends `text` as a log line shows it: carriage return as \r, the other
// C0 controls and DEL as \xNN, C1 controls as \u{NN}, each byte of
// malformed UTF-8 as \xNN; line feed, tab and every other character as they
// are. Once that would pass `bound` bytes, "…(N bytes)" stands for the
// rest, N being the whole text's length; the cut never splits a character
// or an escape.
void append_escaped(std::string& out, std::string_view text, std::size_t bound = UNTRUSTED_TEXT_BOUND);
std::string escaped(std::string_view text, std::size_t bound = UNTRUSTED_TEXT_BOUND);
// Whether append_escaped would copy `text` unchanged.
bool shows_unchanged(std::string_view text, std::size_t bound);

// "outer: inner: root" as a log line shows it. Each message is escaped and
// bounded on its own, so that the client text one of them quotes cannot
// push the others out.
std::string escaped_chain(const Error& error);

struct UntrustedText {
    std::string_view text;
};
struct UntrustedError {
    const Error& error;
};

// Outside text, or an error chain that may quote some, as a {fmt} argument
// of a log line: formatted escaped and bounded.
inline UntrustedText untrusted(std::string_view text) { return {text}; }
inline UntrustedError untrusted(const Error& error) { return {error}; }

}  // namespace qm::log

template <>
struct fmt::formatter<qm::log::UntrustedText> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    format_context::iterator format(const qm::log::UntrustedText& value, format_context& ctx) const;
};

template <>
struct fmt::formatter<qm::log::UntrustedError> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    format_context::iterator format(const qm::log::UntrustedError& value, format_context& ctx) const;
};
