/*
 * Splits an HTTP request head into views over the caller's bytes, checking its syntax and copying
 * nothing. The caller uses request_head_length to find where the head ends, builds a
 * RequestHeadReader over those bytes, then calls request_line once and next_field until it yields
 * false. Both calls take lines off the same remaining view, so their order matters, and the views
 * handed out last only as long as the caller's buffer.
 */
#include "protocol/http_head.hpp"

#include <algorithm>
#include <optional>

namespace qm {

namespace {

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// Visible characters and obs-text; no controls, no blanks.
bool is_visible(char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; }

bool is_field_value(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return is_visible(c) || c == ' ' || c == '\t'; });
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// HTTP/1.1 as 11, HTTP/1.0 as 10.
std::optional<int> http_version(std::string_view s) {
    if (s.size() != 8 || s.substr(0, 5) != "HTTP/" || s[6] != '.') return std::nullopt;
    const char major = s[5], minor = s[7];
    if (major < '0' || major > '9' || minor < '0' || minor > '9') return std::nullopt;
    return (major - '0') * 10 + (minor - '0');
}

// Without a CRLF, `rest` stays as it was. A bare CR or LF ends no line: it stays inside and fails
// the later character checks.
std::optional<std::string_view> take_line(std::string_view& rest) {
    const auto end = rest.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const auto line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    return line;
}

}  // namespace

std::string_view trim_blanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    // Empty, but still where it stood: callers may place it in the text.
    if (first == std::string_view::npos) return s.substr(s.size());
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::size_t request_head_length(std::string_view received) {
    const auto end = received.find("\r\n\r\n");
    return end == std::string_view::npos ? 0 : end + 4;
}

RequestHeadReader::RequestHeadReader(std::string_view head, std::size_t max_fields)
    : fields_left_(max_fields), complete_(head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n") {
    // Dropping the blank line's CRLF lets next_field run out of lines after the last field: "A:
    // b\r\n\r\n" is kept as "A: b\r\n".
    if (complete_) rest_ = head.substr(0, head.size() - 2);
}

Result<RequestLine> RequestHeadReader::request_line() {
    if (!complete_) return Error("partial message");
    // The first call always finds a line, because a complete head still ends in CRLF after the
    // cut.
    const auto line = take_line(rest_);
    const auto method_end = line->find(' ');
    const auto method = line->substr(0, method_end);
    if (method_end == std::string_view::npos || !is_token(method)) return Error("bad method");
    const auto after_method = line->substr(method_end + 1);
    const auto target_end = after_method.find(' ');
    const auto target = after_method.substr(0, target_end);
    if (target_end == std::string_view::npos || target.empty() || !std::all_of(target.begin(), target.end(), is_visible))
        return Error("bad target");
    // All that follows the second space must be the version, so a further space ends in "bad
    // version".
    const auto version = http_version(after_method.substr(target_end + 1));
    if (!version) return Error("bad version");
    return RequestLine{method, target, *version};
}

Result<bool> RequestHeadReader::next_field(HeaderField& field) {
    const auto line = take_line(rest_);
    if (!line) return false;
    // Tested only once another line is found, so a head with exactly max_fields fields passes.
    if (fields_left_ == 0) return Error("header limit exceeded");
    --fields_left_;
    // A name, a colon, then the value; no blank before the colon and no
    // folded continuation lines.
    const auto colon = line->find(':');
    const auto name = line->substr(0, colon);
    if (colon == std::string_view::npos || !is_token(name)) return Error("bad field");
    const auto value = trim_blanks(line->substr(colon + 1));
    if (!is_field_value(value)) return Error("bad value");
    field = {name, value};
    return true;
}

}  // namespace qm
