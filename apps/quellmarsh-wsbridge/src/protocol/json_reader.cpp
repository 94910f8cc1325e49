/*
 * Pulls values out of JSON text with a single byte cursor. The scan functions check the grammar
 * and move the cursor; the read functions build on them to decode strings and convert numbers,
 * while skip_value runs the same scans without decoding. The caller looks at the next byte with
 * peek and picks the matching call, since the readers assume that the cursor is already on the
 * right first byte. A failure returns at once with a message whose line and column come from the
 * cursor, so the moment a byte is consumed decides the position reported.
 */
#include "protocol/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

namespace qm::json {

namespace {

constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view INVALID_NUMBER = "invalid number";

bool is_whitespace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point up to 0x10FFFF that is no surrogate; scan_string rules surrogates out
// before calling. U+20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// How a string value is named in an "invalid type" message: quoted, with
// quote and backslash escaped and control characters made visible.
std::string quote_for_message(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                else
                    out += c;
        }
    }
    out += '"';
    return out;
}

std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::unsigned_integer: return fmt::format("integer `{}`", n.unsigned_value);
        case Number::Kind::negative_integer: return fmt::format("integer `{}`", n.negative_value);
        case Number::Kind::floating_point: return fmt::format("floating point `{}`", format_floating(n.floating_value));
    }
    return {};
}

}  // namespace

// What scanning a number found out, before any conversion.
struct Reader::Lexeme {
    // The number's text is the half-open range from begin to end, sign included; read_number hands
    // exactly this range to from_chars.
    std::size_t begin = 0;
    std::size_t end = 0;
    bool negative = false;
    bool integral = true;       // no fraction, no exponent
    // Once false it stays false, and `magnitude` then holds only the leading digits and must not
    // be used.
    bool fits_u64 = true;       // integral digits fit in `magnitude`
    std::uint64_t magnitude = 0;
    // Decimal order of the leading significant digit (saturating). When the
    // conversion reports "out of range" it tells overflow from underflow.
    std::int64_t order = 0;
};

// The whitespace is consumed for good even though the byte is not, so a fault raised afterwards is
// placed past the blanks.
std::optional<char> Reader::peek() {
    while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) return std::nullopt;
    return text_[pos_];
}

Error Reader::fault_at(std::size_t index, std::string_view message) const {
    const std::string_view before = text_.substr(0, index);
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    const auto line = 1 + std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
    return Error(fmt::format("{} at line {} column {}", message, line, index - line_start));
}

Error Reader::fault(std::string_view message) const { return fault_at(pos_, message); }

Error Reader::fault_at_next(std::string_view message) const {
    // At the end of the text there is no next byte to count, so the position stops at the text's
    // length.
    return fault_at(std::min(text_.size(), pos_ + 1), message);
}

Result<std::string> Reader::read_string() {
    std::string out;
    if (auto f = scan_string(&out)) return std::move(*f);
    return out;
}

Fault Reader::scan_hex4(std::uint16_t& unit) {
    // The four digits are taken as one unit, so a bad one is reported after all four.
    if (text_.size() - pos_ < 4) {
        // Too few bytes are left for four digits; moving to the end makes the fault point there.
        pos_ = text_.size();
        return fault(EOF_STRING);
    }
    unit = 0;
    bool all_hex = true;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_value(text_[pos_ + i]);
        all_hex = all_hex && h >= 0;
        // A bad digit has h = -1 and adds 15 here, which does not matter because all_hex turns the
        // whole unit into a fault.
        unit = static_cast<std::uint16_t>((unit << 4) | (h & 0xF));
    }
    pos_ += 4;
    if (!all_hex) return fault("invalid escape");
    return std::nullopt;
}

// Alternates between a run of plain bytes, appended in one go, and the single byte that stopped
// it: the closing quote, a backslash or a control character. On success the cursor is just past
// the closing quote.
Fault Reader::scan_string(std::string* out) {
    ++pos_;  // the opening quote
    for (;;) {
        const std::size_t run = pos_;
        while (pos_ < text_.size()) {
            // Unsigned, so that the bytes of multi-byte characters do not look like control
            // characters; they are copied unchanged.
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        if (out) out->append(text_.substr(run, pos_ - run));
        if (pos_ == text_.size()) return fault(EOF_STRING);
        // Consumed before it is judged, so a fault about a control character counts that character
        // in its column.
        const char c = text_[pos_++];
        if (c == '"') return std::nullopt;
        if (c != '\\') return fault("control character (\\u0000-\\u001F) found while parsing a string");

        if (pos_ == text_.size()) return fault(EOF_STRING);
        const char escape = text_[pos_++];
        char plain = 0;
        switch (escape) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return fault("invalid escape");
        }
        if (escape != 'u') {
            if (out) *out += plain;
            continue;
        }

        std::uint16_t unit = 0;
        if (auto f = scan_hex4(unit)) return f;
        // Pairing only matters to text that is decoded; a skipped string is
        // held to the grammar, which allows any \uXXXX.
        if (!out) continue;
        // A low surrogate is valid only as the second half of a pair, which is read below.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fault("lone leading surrogate in hex escape");
        std::uint32_t code_point = unit;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            for (const char expected : {'\\', 'u'}) {
                if (pos_ == text_.size()) return fault(EOF_STRING);
                if (text_[pos_++] != expected) return fault("unexpected end of hex escape");
            }
            std::uint16_t low = 0;
            if (auto f = scan_hex4(low)) return f;
            if (low < 0xDC00 || low > 0xDFFF) return fault("lone leading surrogate in hex escape");
            code_point = 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(*out, code_point);
    }
}

// Checks the grammar and collects what read_number needs, stopping at the first byte that cannot
// continue the number. That byte is not judged: "1x" scans as 1 and leaves the x to the caller.
Result<Reader::Lexeme> Reader::scan_number() {
    Lexeme lx;
    lx.begin = pos_;
    if (text_[pos_] == '-') {
        lx.negative = true;
        ++pos_;
    }
    if (pos_ == text_.size()) return fault(EOF_VALUE);
    const char first = text_[pos_++];
    std::int64_t integer_digits = 0;  // significant ones: JSON allows no leading zero
    if (first == '0') {
        // A leading zero stands alone, so "01" fails with the second digit blamed.
        if (pos_ < text_.size() && is_digit(text_[pos_])) return fault_at_next(INVALID_NUMBER);
    } else if (first >= '1' && first <= '9') {
        lx.magnitude = static_cast<std::uint64_t>(first - '0');
        integer_digits = 1;
        constexpr auto max = std::numeric_limits<std::uint64_t>::max();
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Tests for overflow before multiplying. With 1844674407370955161 so far, a next digit
            // of 5 still fits and gives the u64 maximum, while a 6 does not.
            if (lx.fits_u64 && lx.magnitude <= (max - digit) / 10)
                lx.magnitude = lx.magnitude * 10 + digit;
            else
                lx.fits_u64 = false;
            // Counted even after the magnitude stops fitting, because `order` needs the full
            // length.
            ++integer_digits;
            ++pos_;
        }
    } else {
        return fault(INVALID_NUMBER);
    }

    std::int64_t leading_fraction_zeros = 0;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        lx.integral = false;
        ++pos_;
        const std::size_t digits_begin = pos_;
        // Zeros after the point lower the order only when the integer part is 0: they count in
        // 0.001 but not in 1.001.
        bool significant = integer_digits > 0;
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            if (!significant && text_[pos_] == '0')
                ++leading_fraction_zeros;
            else
                significant = true;
            ++pos_;
        }
        // At least one digit must follow the point: "1." at the end of the text is an EOF fault,
        // "1.x" an invalid number.
        if (pos_ == digits_begin) return fault_at_next(pos_ < text_.size() ? INVALID_NUMBER : EOF_VALUE);
    }

    std::int64_t exponent = 0;
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        lx.integral = false;
        ++pos_;
        bool negative_exponent = false;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) negative_exponent = text_[pos_++] == '-';
        if (pos_ == text_.size()) return fault(EOF_VALUE);
        if (!is_digit(text_[pos_++])) return fault(INVALID_NUMBER);
        exponent = text_[pos_ - 1] - '0';
        constexpr std::int64_t cap = std::int64_t{1} << 40;  // far beyond any double
        while (pos_ < text_.size() && is_digit(text_[pos_])) {
            // The cap keeps a very long exponent from overflowing the int64 while its digits are
            // still consumed.
            exponent = std::min(cap, exponent * 10 + (text_[pos_] - '0'));
            ++pos_;
        }
        if (negative_exponent) exponent = -exponent;
    }
    // The value lies in the decade just below ten to this power: 123 gives 3, 0.001 gives -2,
    // 1e400 gives 401 and 1e-400 gives -399.
    lx.order = (integer_digits > 0 ? integer_digits : -leading_fraction_zeros) + exponent;
    lx.end = pos_;
    return lx;
}

Result<Number> Reader::read_number() {
    auto scanned = scan_number();
    if (!scanned) return std::move(scanned).error();
    const Lexeme& lx = *scanned;
    Number n;
    // Integers outside both 64-bit ranges, such as 18446744073709551616, fall through to the
    // floating-point conversion below.
    if (lx.integral && lx.fits_u64) {
        constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;  // of INT64_MIN
        if (!lx.negative || lx.magnitude == 0) {  // -0 is the integer 0
            n.kind = Number::Kind::unsigned_integer;
            n.unsigned_value = lx.magnitude;
            return n;
        }
        if (lx.magnitude <= min_magnitude) {
            n.kind = Number::Kind::negative_integer;
            // 2^63 has no positive int64 counterpart to negate, so the minimum is taken directly.
            n.negative_value = lx.magnitude == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                                             : -static_cast<std::int64_t>(lx.magnitude);
            return n;
        }
    }
    n.kind = Number::Kind::floating_point;
    const char* first = text_.data() + lx.begin;
    const char* last = text_.data() + lx.end;
    const auto [end, ec] = std::from_chars(first, last, n.floating_value);
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports the same error for too large and too small, and leaves the value
        // unset. The order separates them: 1e400 is a fault, while -1e-400 becomes -0.0.
        if (lx.order > 0) return fault("number out of range");
        n.floating_value = lx.negative ? -0.0 : 0.0;  // underflow reads as zero
    } else if (ec != std::errc() || end != last) {
        return fault(INVALID_NUMBER);  // not reached: the lexeme was checked above
    }
    return n;
}

// Stops after the last letter without looking at what follows, so "nullx" leaves the x for the
// caller to reject. A wrong letter is consumed before the fault is made.
Fault Reader::read_literal(std::string_view word) {
    ++pos_;  // the first letter, already seen
    for (const char expected : word.substr(1)) {
        if (pos_ == text_.size()) return fault(EOF_VALUE);
        if (text_[pos_++] != expected) return fault("expected ident");
    }
    return std::nullopt;
}

// `first` is the byte peek returned and is still unconsumed, as the scan functions expect.
// Brackets never reach this point from skip_value, which handles them itself.
Fault Reader::skip_scalar(char first) {
    switch (first) {
        case '"': return scan_string(nullptr);
        case 't': return read_literal("true");
        case 'f': return read_literal("false");
        case 'n': return read_literal("null");
        default: break;
    }
    if (first == '-' || is_digit(first)) {
        auto lx = scan_number();
        if (!lx) return std::move(lx).error();
        return std::nullopt;
    }
    return fault_at_next("expected value");
}

// Leaves the cursor after the colon, where skip_value expects a value. Keys are neither decoded
// nor compared, so duplicates pass.
Fault Reader::skip_key_and_colon() {
    const auto c = peek();
    if (!c) return fault_at_next(EOF_VALUE);
    if (*c != '"') return fault_at_next("key must be a string");
    if (auto f = scan_string(nullptr)) return f;
    const auto colon = peek();
    if (!colon) return fault_at_next(EOF_OBJECT);
    if (*colon != ':') return fault_at_next("expected `:`");
    advance();
    return std::nullopt;
}

// The outer loop takes the start of one value, the inner loop handles what may follow a finished
// one. In [1,{}] the 1 ends, the comma returns to the outer loop, the empty object ends at once,
// and the closing bracket empties the stack.
Fault Reader::skip_value() {
    // One entry per open container: true for an object, false for an array.
    std::vector<bool> open;
    for (;;) {
        // A value must start here.
        const auto c = peek();
        if (!c) return fault_at_next(EOF_VALUE);
        if (*c == '[' || *c == '{') {
            const bool object = *c == '{';
            advance();
            const auto next = peek();
            if (!next) return fault_at_next(object ? EOF_OBJECT : EOF_LIST);
            if (*next != (object ? '}' : ']')) {
                // Only a container with content is pushed; its first element, or the value after
                // its first key, is read by the next round of the outer loop.
                open.push_back(object);
                if (object) {
                    if (auto f = skip_key_and_colon()) return f;
                }
                continue;
            }
            advance();  // an empty container is a complete value
        } else if (auto f = skip_scalar(*c)) {
            return f;
        }

        // A value has ended: close what it completes, up to the next element or member.
        for (;;) {
            // The outermost value is complete. The cursor stays right behind it, and any further
            // text is left to the caller.
            if (open.empty()) return std::nullopt;
            const bool object = open.back();
            const auto next = peek();
            if (!next) return fault_at_next(object ? EOF_OBJECT : EOF_LIST);
            if (*next == (object ? '}' : ']')) {
                advance();
                open.pop_back();
                // The closed container is itself a finished value in its parent, so the parent is
                // checked next.
                continue;
            }
            if (*next != ',') return fault_at_next(object ? "expected `,` or `}`" : "expected `,` or `]`");
            advance();
            const auto after_comma = peek();
            // Looked for here so that a closing bracket after a comma gets its own message instead
            // of a complaint about a missing key or value. If the text ends after the comma, the
            // next read reports the EOF.
            if (after_comma && *after_comma == (object ? '}' : ']')) return fault_at_next("trailing comma");
            if (object) {
                if (auto f = skip_key_and_colon()) return f;
            }
            break;
        }
    }
}

Error Reader::invalid_type(std::string_view expected) {
    const auto c = peek();
    if (!c) return fault_at_next(EOF_VALUE);
    std::string found;
    switch (*c) {
        case 'n':
            if (auto f = read_literal("null")) return std::move(*f);
            found = "null";
            break;
        case 't':
            if (auto f = read_literal("true")) return std::move(*f);
            found = "boolean `true`";
            break;
        case 'f':
            if (auto f = read_literal("false")) return std::move(*f);
            found = "boolean `false`";
            break;
        case '"': {
            // Decoded in full, so a bad escape is reported instead of the type mismatch.
            auto s = read_string();
            if (!s) return std::move(s).error();
            found = "string " + quote_for_message(*s);
            break;
        }
        // The first byte is enough to name an array or object, so faults further inside go
        // unnoticed here.
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: {
            if (*c != '-' && !is_digit(*c)) return fault_at_next("expected value");
            auto n = read_number();
            if (!n) return std::move(n).error();
            found = describe(*n);
        }
    }
    // The position is the end of a consumed scalar, but for an array or object it is just before
    // the opening bracket.
    return fault(fmt::format("invalid type: {}, expected {}", found, expected));
}

std::string format_floating(double value) {
    // Negative zero compares equal to zero, so only signbit can tell them apart.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then laid out: plain notation for moderate
    // magnitudes, otherwise "d.ddde<n>" with no '+' and no padded exponent.
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits(1, sci[0]);
    // A single-digit mantissa has no point, as in 5e+00 where the 'e' is at index 1. Otherwise the
    // digits after the point are joined on, so 1.5e+03 gives "15".
    if (e > 1) digits.append(sci.substr(2, e - 2));
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars accepts a minus sign but no plus, so the plus has to go first.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    int exp10 = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    const int len = static_cast<int>(digits.size());
    const int point = exp10 + 1;  // digits before the decimal point
    // The digits end at or before the decimal point, so zeros fill the gap: 1500 has digits "15"
    // and point 4, giving "1500.0".
    if (point >= len && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - len), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        // The point falls inside the digits: "125" with point 2 gives "12.5".
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        // Small values get zeros after the point: 1.2e-04 has point -3 and becomes "0.00012". The
        // last exponent written this way is -5.
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        // Everything larger or smaller keeps an exponent: 1e16 has point 17 and is written "1e16",
        // and 0.0000025 becomes "2.5e-6".
        out += digits[0];
        if (len > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", point - 1);
    }
    return out;
}

}  // namespace qm::json
