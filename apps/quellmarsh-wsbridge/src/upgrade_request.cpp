/*
 * Judges a client's WebSocket upgrade request, then brings it into one fixed form. The check
 * applies its rules in order and returns at the first one broken, without changing the request; an
 * empty error code means it passed. Normalizing overwrites version, Connection and Upgrade, which
 * the check reads, so it must run second.
 */
#include "upgrade_request.hpp"

#include <iterator>

namespace qm {

namespace {
// Tokens separated by commas or blanks, compared without regard to case.
bool has_token(std::string_view list, std::string_view token) {
    std::size_t pos = 0;
    while (pos < list.size()) {
        // Skips a whole run of separators, so "keep-alive, Upgrade" gives two tokens and no empty
        // one between comma and blank. Tokens match only as a whole: "upgraded" is not "upgrade".
        const auto start = list.find_first_not_of(", \t", pos);
        if (start == std::string_view::npos) break;
        auto end = list.find_first_of(", \t", start);
        if (end == std::string_view::npos) end = list.size();
        if (beast::iequals(list.substr(start, end - start), token)) return true;
        pos = end;
    }
    return false;
}
}  // namespace

error_code check_upgrade_request(const UpgradeRequest& request) {
    using websocket::error;
    // Repeated fields count once per line: 124 lines pass, 125 are refused.
    if (static_cast<std::size_t>(std::distance(request.begin(), request.end())) > MAX_UPGRADE_HEADER_LINES)
        return http::error::header_limit;
    if (request.version() < 11) return error::bad_http_version;
    if (request.method() != http::verb::get) return error::bad_method;

    const auto connection = request.find(http::field::connection);
    if (connection == request.end()) return error::no_connection;
    if (!has_token(connection->value(), "upgrade")) return error::no_connection_upgrade;

    const auto upgrade = request.find(http::field::upgrade);
    if (upgrade == request.end()) return error::no_upgrade;
    // Compared as a whole, unlike Connection above: a list of several protocols is refused.
    if (!beast::iequals(upgrade->value(), "websocket")) return error::no_upgrade_websocket;

    const auto key = request.find(http::field::sec_websocket_key);
    if (key == request.end()) return error::no_sec_key;
    // The accept digest is computed in a fixed 24-character buffer.
    if (key->value().size() > 24) return error::bad_sec_key;

    const auto version = request.find(http::field::sec_websocket_version);
    if (version == request.end()) return error::no_sec_version;
    if (version->value() != "13") return error::bad_sec_version;
    return {};
}

void normalize_upgrade_request(UpgradeRequest& request) {
    request.version(11);
    request.set(http::field::connection, "upgrade");
    request.set(http::field::upgrade, "websocket");
    // Added only when missing, because set would replace the client's own value.
    if (request.find(http::field::host) == request.end()) request.set(http::field::host, "");
}

}  // namespace qm
