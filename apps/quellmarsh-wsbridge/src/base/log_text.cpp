/*
 * Turns arbitrary bytes into text fit for a log line, one character or malformed byte at a time.
 * next_unit judges what the text starts with, and append_escaped uses its answer both to spend the
 * byte bound and to choose between copying and escaping. shows_unchanged walks the same units
 * without writing, so the two cannot disagree. The {fmt} formatters at the end go through the same
 * path with the default bound.
 */
#include "base/log_text.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace qm::log {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// One character of the text, or one byte that starts none, and what it
// takes in a log line.
struct Unit {
    // The two counts differ once something is escaped: ESC (0x1B) takes one byte of text but four
    // in the line, as \x1b.
    std::size_t length = 1;  // bytes of the text
    std::size_t cost = 1;    // bytes in the log line
    char escape[6] = {};     // written instead of the text; none: as it is
    std::uint8_t escape_length = 0;
};

// The parameter is unsigned so that bytes from 0x80 up index HEX correctly instead of going
// negative.
Unit byte_escape(unsigned char b) {
    return {.length = 1, .cost = 4, .escape = {'\\', 'x', HEX[b >> 4], HEX[b & 0xF]}, .escape_length = 4};
}

Unit next_unit(std::string_view rest) {
    const auto b = static_cast<unsigned char>(rest.front());
    if (b < 0x80) {
        if ((b >= 0x20 && b < 0x7F) || b == '\t') return {};
        // The indent is only charged for here, not written: a line feed costs 1 + 4 = 5 bytes,
        // though the caller copies just the one.
        if (b == '\n') return {.cost = 1 + CONTINUATION_INDENT.size()};
        if (b == '\r') return {.length = 1, .cost = 2, .escape = {'\\', 'r'}, .escape_length = 2};
        return byte_escape(b);
    }
    const auto c = decode_utf8(rest);
    if (!c) return byte_escape(b);
    if (c->code_point <= 0x9F)
        return {.length = c->length,
                .cost = 6,
                .escape = {'\\', 'u', '{', HEX[c->code_point >> 4], HEX[c->code_point & 0xF], '}'},
                .escape_length = 6};
    return {.length = c->length, .cost = c->length};
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, std::size_t bound) {
    std::size_t used = 0;
    std::size_t run = 0;  // start of the bytes not yet copied that go out as they are
    std::size_t i = 0;
    while (i < text.size()) {
        const Unit unit = next_unit(text.substr(i));
        // Tested before anything of the unit is written, so the cut falls between units. The
        // marker comes on top of the bound: "abcde" with bound 4 gives "abcd…(5 bytes)".
        if (used + unit.cost > bound) {
            out.append(text.substr(run, i - run));
            fmt::format_to(std::back_inserter(out), "…({} bytes)", text.size());
            return;
        }
        used += unit.cost;
        if (unit.escape_length != 0) {
            out.append(text.substr(run, i - run));
            out.append(unit.escape, unit.escape_length);
            // The next run starts after the escaped bytes, which must not also be copied raw.
            run = i + unit.length;
        }
        i += unit.length;
    }
    out.append(text.substr(run));
}

std::string escaped(std::string_view text, std::size_t bound) {
    std::string out;
    append_escaped(out, text, bound);
    return out;
}

bool shows_unchanged(std::string_view text, std::size_t bound) {
    std::size_t used = 0;
    for (std::size_t i = 0; i < text.size();) {
        const Unit unit = next_unit(text.substr(i));
        used += unit.cost;
        if (unit.escape_length != 0 || used > bound) return false;
        i += unit.length;
    }
    return true;
}

std::string escaped_chain(const Error& error) {
    std::string out;
    bool first = true;
    error.for_each_message([&](const std::string& message) {
        if (!first) out += ": ";
        first = false;
        append_escaped(out, message);
    });
    return out;
}

}  // namespace qm::log

auto fmt::formatter<qm::log::UntrustedText>::format(const qm::log::UntrustedText& value, format_context& ctx) const
    -> format_context::iterator {
    const std::string text = qm::log::escaped(value.text);
    return std::copy(text.begin(), text.end(), ctx.out());
}

auto fmt::formatter<qm::log::UntrustedError>::format(const qm::log::UntrustedError& value, format_context& ctx) const
    -> format_context::iterator {
    const std::string text = qm::log::escaped_chain(value.error);
    return std::copy(text.begin(), text.end(), ctx.out());
}
