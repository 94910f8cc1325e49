/*
 * Brings origins into one normal form and matches a request's Origin value against the configured
 * list. Origin::parse lowers scheme and host and fills in the port, so plain equality decides
 * whether two origins are the same. OriginPolicy::allows puts the header through that same parser,
 * which keeps both sides of the comparison alike.
 */
#include "policy/origin_policy.hpp"
#include "base/decimal.hpp"

#include <algorithm>
#include <optional>

namespace qm {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

bool is_scheme(std::string_view s) {
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return !s.empty() && alpha(s.front()) && std::all_of(s.begin(), s.end(), [&](char c) {
        return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

// A host name or IPv4 address, or a bracketed IPv6 address: no user info,
// path, query or blanks.
bool is_host(std::string_view s) {
    if (s.empty()) return false;
    // The brackets must enclose at least one character. Only the character set is checked here,
    // not whether the text is a well-formed IPv6 address.
    if (s.front() == '[')
        return s.size() > 2 && s.back() == ']' && std::all_of(s.begin() + 1, s.end() - 1, [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                          c == '.';
               });
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_' || c == '~' || c == '%';
    });
}

// Expects the scheme in lower case already. An https origin written with port 443 and one written
// without a port thus compare equal.
std::uint16_t default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    const auto value = parse_short_decimal(text, 65535);
    // A written port 0 is refused, which leaves 0 free to mean that the scheme has no default
    // port.
    if (!value || *value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

}  // namespace

Result<Origin> Origin::parse(std::string_view text) {
    const auto separator = text.find("://");
    if (separator == std::string_view::npos || !is_scheme(text.substr(0, separator)))
        return Error("expected scheme://host[:port]");
    Origin origin;
    origin.scheme = lowered(text.substr(0, separator));
    std::string_view authority = text.substr(separator + 3);
    // Even a single trailing slash is refused.
    if (authority.find('/') != std::string_view::npos) return Error("an origin has no path");

    // The port follows the last colon that is not inside an IPv6 address.
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    std::string_view host = authority;
    // In "[::1]:8000" the last colon lies behind the bracket and starts the port; in "[::1]" it
    // lies inside, so there is no port.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const auto port = parse_port(authority.substr(colon + 1));
        if (!port) return Error("invalid port");
        origin.port = *port;
        host = authority.substr(0, colon);
    } else {
        origin.port = default_port(origin.scheme);
    }
    if (!is_host(host)) return Error("invalid host");
    origin.host = lowered(host);
    return origin;
}

bool OriginPolicy::allows(std::string_view header) const {
    // With no list configured the header is not even parsed, so a malformed one passes as well.
    if (allowed_.empty()) return true;
    const auto origin = Origin::parse(header);
    return origin && std::find(allowed_.begin(), allowed_.end(), *origin) != allowed_.end();
}

}  // namespace qm
