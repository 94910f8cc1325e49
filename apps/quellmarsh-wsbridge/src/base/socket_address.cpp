/*
 * Parses literal socket addresses and prints them back, without any name lookup. A leading bracket
 * selects the IPv6 form; either way the text is split into host and port, inet_pton judges the
 * host and parse_decimal the port. Every syntax failure returns the same error text.
 */
#include "base/socket_address.hpp"
#include "base/decimal.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <limits>

namespace qm {

namespace {

constexpr std::string_view SYNTAX_ERROR = "invalid socket address syntax";

}  // namespace

// inet_pton wants a NUL-terminated string, so an embedded NUL must not cut
// the text short and let trailing garbage through.
bool parse_ip(int family, std::string_view text, std::uint8_t* out) {
    if (text.empty() || text.find('\0') != std::string_view::npos) return false;
    const std::string copy(text);
    return ::inet_pton(family, copy.c_str(), out) == 1;
}

Result<SocketAddress> SocketAddress::parse(std::string_view text) {
    // Starts zeroed: IPv4 fills only the first four bytes, while the defaulted == compares all
    // sixteen.
    SocketAddress addr;
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        // The size test must precede the index, since the bracket may be the last character.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return Error(std::string(SYNTAX_ERROR));
        // For "[fe80::1%3]:80" the bracket closes at 10, so host is "fe80::1%3" and port "80"; the
        // scope step below then leaves "fe80::1" with scope 3.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        // Numeric scope ids only: an interface name would need a lookup.
        if (const auto percent = host.find('%'); percent != std::string_view::npos) {
            const auto scope = parse_decimal(host.substr(percent + 1), std::numeric_limits<std::uint32_t>::max());
            if (scope.error) return Error(std::string(SYNTAX_ERROR));
            addr.scope_id = static_cast<std::uint32_t>(scope.value);
            host = host.substr(0, percent);
        }
        addr.is_v6 = true;
        if (!parse_ip(AF_INET6, host, addr.bytes.data())) return Error(std::string(SYNTAX_ERROR));
    } else {
        // The first colon splits, so an unbracketed "::1:80" yields an empty host, which parse_ip
        // refuses.
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) return Error(std::string(SYNTAX_ERROR));
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (!parse_ip(AF_INET, host, addr.bytes.data())) return Error(std::string(SYNTAX_ERROR));
    }
    // Any number of leading zeros: "0080" is port 80.
    const auto port_number = parse_decimal(port, 65535);
    if (port_number.error) return Error(std::string(SYNTAX_ERROR));
    addr.port = static_cast<std::uint16_t>(port_number.value);
    return addr;
}

std::string SocketAddress::to_string() const {
    // Sized for the longest IPv6 text with its NUL, so IPv4 fits too.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
    if (!is_v6) return fmt::format("{}:{}", text, port);
    // Scope 0 means none, so an address parsed with "%0" prints without it.
    if (scope_id != 0) return fmt::format("[{}%{}]:{}", text, scope_id, port);
    return fmt::format("[{}]:{}", text, port);
}

}  // namespace qm
