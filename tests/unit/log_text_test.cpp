/*
 * Checks how text is escaped and cut before it is logged, by comparing exact output strings. A
 * table of inputs runs through escaped and shows_unchanged, which have to agree with each other,
 * and its results go through shows_unchanged again as the text a sink would get. The later tests
 * pass a bound of their own, build error chains with a small helper, and check that the untrusted
 * wrapper gives fmt the same result as the direct calls. The expected strings depend on one
 * accounting rule: the bound counts bytes as written, so an escape costs its full length, while
 * the closing mark with the input's size comes on top.
 */
#include "base/log_text.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace qm::log {
namespace {

using namespace std::string_literals;

// Builds expected output from pieces of several bytes, such as a four-byte escape, which the
// filling constructor of std::string can't do. Zero times or an empty piece gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// One input with its expected form under the default bound. The name only labels a failure.
struct EscapeCase {
    std::string name;
    std::string text;
    std::string shown;
};

// Byte strings with "s" so that a NUL inside stays part of them.
const std::vector<EscapeCase>& escape_cases() {
    // Built on the first call and kept, so the returned reference stays valid. Some literals are
    // split, as in "\x9b" "31m", because a hex escape takes in the hex digits that follow it. The
    // long cases show the accounting: a line feed costs 5 bytes with its indent, so 51 of them
    // make 255 and another would pass 256; a C1 escape costs 6, so 42 make 252.
    static const std::vector<EscapeCase> cases = {
        // Shown exactly as they came.
        {"empty", "", ""},
        {"plain host", "game.example.com", "game.example.com"},
        {"printable ASCII", "a ~!\"#$%&'()*+,-./:;<=>?@[]^_`{|}", "a ~!\"#$%&'()*+,-./:;<=>?@[]^_`{|}"},
        {"backslash", "C:\\x1b\\r\\", "C:\\x1b\\r\\"},
        {"non-ASCII UTF-8", "grüße 日本 😀 \u00a0\u2028", "grüße 日本 😀 \u00a0\u2028"},
        {"line feed and tab", "a\tb\nc\n", "a\tb\nc\n"},
        // C0 controls and DEL.
        {"carriage return", "one\rtwo", "one\\rtwo"},
        {"NUL", "a\0b"s, "a\\x00b"},
        {"BEL", "ding\a", "ding\\x07"},
        {"backspace, vertical tab, form feed", "\b\v\f", "\\x08\\x0b\\x0c"},
        {"unit separator", "\x1f", "\\x1f"},
        {"CSI sequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"OSC sequence", "\x1b]0;title\a\x1b]8;;http://x\x1b\\", "\\x1b]0;title\\x07\\x1b]8;;http://x\\x1b\\"},
        {"DEL", "a\x7f", "a\\x7f"},
        // C1 controls, well-formed UTF-8: by code point.
        {"C1 first", "\xc2\x80", "\\u{80}"},
        {"NEL", "a\u0085b", "a\\u{85}b"},
        {"C1 CSI", "\xc2\x9b" "31m", "\\u{9b}31m"},
        {"C1 last, then no-break space", "\xc2\x9f\xc2\xa0", "\\u{9f}\u00a0"},
        // Malformed UTF-8: byte by byte.
        {"lone continuation byte", "a\x80z", "a\\x80z"},
        {"8-bit CSI byte", "\x9b" "31m", "\\x9b31m"},
        {"bytes that start nothing", "\xff\xfe", "\\xff\\xfe"},
        {"truncated in the middle", "\xe2\x82" "A", "\\xe2\\x82A"},
        {"truncated at the end", "ok\xf0\x9f\x98", "ok\\xf0\\x9f\\x98"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"overlong NUL", "\xc0\x80", "\\xc0\\x80"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        // The bound: 256 bytes as written, a line feed with its indent.
        {"exactly the bound", std::string(256, 'a'), std::string(256, 'a')},
        {"one byte past", std::string(257, 'a'), std::string(256, 'a') + "…(257 bytes)"},
        {"a character that would straddle the bound", std::string(255, 'a') + "ü",
         std::string(255, 'a') + "…(257 bytes)"},
        {"a character that ends at the bound", std::string(254, 'a') + "ü", std::string(254, 'a') + "ü"},
        {"a four-byte character that would straddle it", std::string(253, 'a') + "😀",
         std::string(253, 'a') + "…(257 bytes)"},
        {"an escape that would straddle it", std::string(253, 'a') + "\x1b", std::string(253, 'a') + "…(254 bytes)"},
        {"an escape that ends at it", std::string(252, 'a') + "\x1b", std::string(252, 'a') + "\\x1b"},
        {"1 MiB host", std::string(1 << 20, 'h'), std::string(256, 'h') + "…(1048576 bytes)"},
        {"10 KiB of line feeds", std::string(10240, '\n'), std::string(51, '\n') + "…(10240 bytes)"},
        {"NULs", std::string(1000, '\0'), repeat("\\x00", 64) + "…(1000 bytes)"},
        {"C1 controls", repeat("\u0085", 200), repeat("\\u{85}", 42) + "…(400 bytes)"},
        {"invalid bytes", std::string(300, '\xff'), repeat("\\xff", 64) + "…(300 bytes)"},
    };
    return cases;
}

TEST(LogText, EscapesControlsAndMalformedUtf8AndBoundsTheRest) {
    // The expected strings can be longer than 256 bytes, since the mark is added after the cut:
    // 256 letters and "…(257 bytes)" make 270. They are therefore checked against MESSAGE_BOUND,
    // which has to leave room for the mark.
    for (const auto& c : escape_cases()) {
        SCOPED_TRACE(c.name);
        // An escape or a character of several bytes is written whole or left out: 253 letters and
        // an ESC need 257 bytes, so the cut falls before the ESC. The mark gives the size of the
        // input, here 254, not of what was written.
        EXPECT_EQ(escaped(c.text), c.shown);
        // The check that lets plain text through uncopied agrees.
        EXPECT_EQ(shows_unchanged(c.text, UNTRUSTED_TEXT_BOUND), c.shown == c.text);
        // What a call site escaped, the sink leaves as it is.
        EXPECT_TRUE(shows_unchanged(c.shown, MESSAGE_BOUND));
    }
}

TEST(LogText, TheBoundIsTheCallersChoice) {
    std::string out = "kept ";
    // Text already in the output doesn't count towards the bound. Of the 3 bytes allowed, "a"
    // takes one and the escaped carriage return two, so "b" is cut.
    append_escaped(out, "a\rb", 3);
    EXPECT_EQ(out, "kept a\\r…(3 bytes)");
    EXPECT_EQ(escaped("abcdef", 3), "abc…(6 bytes)");
    // The escape needs two bytes and only one is left after "ab". With a bound of 4 it fits, and
    // the cut moves to "c".
    EXPECT_EQ(escaped("ab\rc", 3), "ab…(4 bytes)");
    EXPECT_EQ(escaped("ab\rc", 4), "ab\\r…(4 bytes)");
    EXPECT_EQ(escaped("abc", 0), "…(3 bytes)");
    EXPECT_FALSE(shows_unchanged("abcd", 3));
    EXPECT_TRUE(shows_unchanged("abc", 3));
    EXPECT_FALSE(shows_unchanged("a\n", 5));  // the line feed brings its indent
    EXPECT_TRUE(shows_unchanged("a\n", 6));
}

// Builds an error from its cause outwards, so the last string given is the first one shown. The
// list must hold at least one string, because front() on an empty vector is undefined.
Error chain(std::vector<std::string> innermost_first) {
    Error error(innermost_first.front());
    // Wrapping consumes the old error, so the result has to be assigned back before the next link
    // is added.
    for (std::size_t i = 1; i < innermost_first.size(); ++i) error = std::move(error).context(innermost_first[i]);
    return error;
}

TEST(LogText, ErrorChainsAreEscapedAndBoundedLinkByLink) {
    const std::string gai = "Name or service not known";
    struct Case {
        std::string name;
        Error error;
        std::string shown;
    };
    // In the long link, "resolve host " takes 13 of the 256 bytes, which leaves 243 for the host.
    // Its mark counts the whole link, 1048576 + 13 = 1048589 bytes, and the cause after it is
    // still shown in full.
    const Case cases[] = {
        {"plain: as one_line", chain({"Connection refused (os error 111)", "ws read", "[1.2.3.4:5] forward"}),
         "[1.2.3.4:5] forward: ws read: Connection refused (os error 111)"},
        {"empty links keep their separators", chain({"", "outer"}), "outer: "},
        {"a control in one link", chain({gai, "resolve host a\rb\x1b[2J"}), "resolve host a\\rb\\x1b[2J: " + gai},
        {"a long link is cut, the cause behind it stays",
         chain({gai, "resolve host " + std::string(1 << 20, 'h'), "[1.2.3.4:5] websocket handshake"}),
         "[1.2.3.4:5] websocket handshake: resolve host " + std::string(256 - 13, 'h') + "…(1048589 bytes): " + gai},
        {"each link has a bound of its own", chain({std::string(300, 'b'), std::string(300, 'a')}),
         std::string(256, 'a') + "…(300 bytes): " + std::string(256, 'b') + "…(300 bytes)"},
        {"a close reason quoted in our words",
         chain({"unexpected ws frame: Close(Some(CloseFrame { code: 1000, reason: \"\x1b]0;x\a\" }))"}),
         "unexpected ws frame: Close(Some(CloseFrame { code: 1000, reason: \"\\x1b]0;x\\x07\" }))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escaped_chain(c.error), c.shown);
        // Formatting the wrapped error has to match the direct call, and the literal text around
        // it stays outside the bounds.
        EXPECT_EQ(fmt::format("ended: {}", untrusted(c.error)), "ended: " + c.shown);
    }
    // The error itself keeps every byte: the client's failure reply is made from it.
    EXPECT_EQ(chain({gai, "resolve host a\rb"}).one_line(), "resolve host a\rb: " + gai);
}

TEST(LogText, UntrustedTextFormatsEscapedAndBounded) {
    EXPECT_EQ(fmt::format("[{}] routing to {} ({})", "1.2.3.4:5", untrusted("evil\r\u009b"), 7),
              "[1.2.3.4:5] routing to evil\\r\\u{9b} (7)");
    // The temporary string lives until the end of the full expression, so format can still read it
    // even if the wrapper only refers to it.
    EXPECT_EQ(fmt::format("{}", untrusted(std::string(1000, 'x'))), std::string(256, 'x') + "…(1000 bytes)");
    EXPECT_EQ(fmt::format("{}", untrusted("grüße")), "grüße");
}

}  // namespace
}  // namespace qm::log
