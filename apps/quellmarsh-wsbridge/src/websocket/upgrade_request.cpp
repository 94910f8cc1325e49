#include "websocket/upgrade_request.hpp"

#include <algorithm>
#include <optional>

namespace qm {

namespace {

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// Visible characters and obs-text; no controls, no blanks.
bool is_visible(char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; }

bool is_field_value(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return is_visible(c) || c == ' ' || c == '\t'; });
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim_blanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Tokens separated by commas or blanks, compared without regard to case.
bool has_token(std::string_view list, std::string_view token) {
    std::size_t pos = 0;
    while (pos < list.size()) {
        const auto start = list.find_first_not_of(", \t", pos);
        if (start == std::string_view::npos) break;
        auto end = list.find_first_of(", \t", start);
        if (end == std::string_view::npos) end = list.size();
        if (iequals(list.substr(start, end - start), token)) return true;
        pos = end;
    }
    return false;
}

// HTTP/1.1 as 11, HTTP/1.0 as 10.
std::optional<int> http_version(std::string_view s) {
    if (s.size() != 8 || s.substr(0, 5) != "HTTP/" || s[6] != '.') return std::nullopt;
    const char major = s[5], minor = s[7];
    if (major < '0' || major > '9' || minor < '0' || minor > '9') return std::nullopt;
    return (major - '0') * 10 + (minor - '0');
}

struct Fields {
    std::optional<std::string_view> upgrade, key, version, host;
    bool has_connection = false;
    bool connection_upgrade = false;
};

}  // namespace

std::size_t request_head_length(std::string_view received) {
    const auto end = received.find("\r\n\r\n");
    return end == std::string_view::npos ? 0 : end + 4;
}

Result<UpgradeRequest> parse_upgrade_request(std::string_view head) {
    if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") return Error("partial message");
    std::string_view rest = head.substr(0, head.size() - 2);  // each line keeps its CRLF

    auto next_line = [&rest]() -> std::optional<std::string_view> {
        const auto end = rest.find("\r\n");
        if (end == std::string_view::npos) return std::nullopt;
        const auto line = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        return line;
    };

    const auto request_line = next_line();
    const auto method_end = request_line->find(' ');
    const auto method = request_line->substr(0, method_end);
    if (method_end == std::string_view::npos || !is_token(method)) return Error("bad method");
    const auto after_method = request_line->substr(method_end + 1);
    const auto target_end = after_method.find(' ');
    const auto target = after_method.substr(0, target_end);
    if (target_end == std::string_view::npos || target.empty() ||
        !std::all_of(target.begin(), target.end(), is_visible))
        return Error("bad target");
    const auto version = http_version(after_method.substr(target_end + 1));
    if (!version) return Error("bad version");

    Fields fields;
    std::size_t lines = 0;
    while (auto line = next_line()) {
        if (++lines > MAX_UPGRADE_HEADER_LINES) return Error("header limit exceeded");
        // A name, a colon, then the value; no blank before the colon and no
        // folded continuation lines.
        const auto colon = line->find(':');
        const auto name = line->substr(0, colon);
        if (colon == std::string_view::npos || !is_token(name)) return Error("bad field");
        const auto value = trim_blanks(line->substr(colon + 1));
        if (!is_field_value(value)) return Error("bad value");

        if (iequals(name, "connection")) {
            fields.has_connection = true;
            fields.connection_upgrade = fields.connection_upgrade || has_token(value, "upgrade");
        } else if (iequals(name, "upgrade")) {
            if (!fields.upgrade) fields.upgrade = value;
        } else if (iequals(name, "sec-websocket-key")) {
            if (!fields.key) fields.key = value;
        } else if (iequals(name, "sec-websocket-version")) {
            if (!fields.version) fields.version = value;
        } else if (iequals(name, "host")) {
            if (!fields.host) fields.host = value;
        }
    }

    if (*version < 11) return Error("The WebSocket handshake was not HTTP/1.1");
    if (method != "GET") return Error("The WebSocket handshake method was not GET");
    if (!fields.has_connection) return Error("The WebSocket handshake Connection field is missing");
    if (!fields.connection_upgrade)
        return Error("The WebSocket handshake Connection field is missing the upgrade token");
    if (!fields.upgrade) return Error("The WebSocket handshake Upgrade field is missing");
    if (!iequals(*fields.upgrade, "websocket"))
        return Error("The WebSocket handshake Upgrade field is missing the websocket token");
    if (!fields.key) return Error("The WebSocket handshake Sec-WebSocket-Key field is missing");
    if (!fields.version) return Error("The WebSocket handshake Sec-WebSocket-Version field is missing");
    if (*fields.version != "13") return Error("The WebSocket handshake Sec-WebSocket-Version field is invalid");
    return UpgradeRequest{target, fields.host.value_or(std::string_view{}), *fields.key};
}

}  // namespace qm
