/*
 * Checks a client's WebSocket upgrade request and cuts it down to the few fields the bridge keeps.
 * RequestHeadReader yields the request line and then one header field at a time;
 * parse_upgrade_request collects what it needs in a Fields and applies the handshake rules only
 * after the last field. The result holds views, so the bytes of `head` must outlive the
 * UpgradeRequest.
 */
#include "websocket/upgrade_request.hpp"

#include "protocol/http_head.hpp"

#include <algorithm>
#include <optional>

namespace qm {

namespace {

// Tokens separated by commas or blanks, compared without regard to case.
bool has_token(std::string_view list, std::string_view token) {
    // With the list "keep-alive, Upgrade" the first token spans 0 to 10, `end` stops at the comma,
    // and the next search skips the comma and blank to reach "Upgrade". Runs of separators and
    // empty items are passed over.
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

struct Fields {
    // An unset optional tells a field that was never sent from one sent with an empty value.
    std::optional<std::string_view> upgrade, key, version, host, origin;
    std::vector<std::string_view> x_forwarded_for, forwarded;
    bool has_connection = false;
    bool connection_upgrade = false;
};

}  // namespace

Result<UpgradeRequest> parse_upgrade_request(std::string_view head) {
    RequestHeadReader reader(head, MAX_UPGRADE_HEADER_LINES);
    auto line = reader.request_line();
    if (!line) return std::move(line).error();

    Fields fields;
    HeaderField field;
    for (;;) {
        auto more = reader.next_field(field);
        if (!more) return std::move(more).error();
        if (!*more) break;
        const auto [name, value] = field;
        if (iequals(name, "connection")) {
            fields.has_connection = true;
            // Combined over every Connection line, so the token may stand in any of them.
            fields.connection_upgrade = fields.connection_upgrade || has_token(value, "upgrade");
        } else if (iequals(name, "upgrade")) {
            // The first line wins here and for the other optional fields; later duplicates are
            // ignored.
            if (!fields.upgrade) fields.upgrade = value;
        } else if (iequals(name, "sec-websocket-key")) {
            if (!fields.key) fields.key = value;
        } else if (iequals(name, "sec-websocket-version")) {
            if (!fields.version) fields.version = value;
        } else if (iequals(name, "host")) {
            if (!fields.host) fields.host = value;
        } else if (iequals(name, "origin")) {
            if (!fields.origin) fields.origin = value;
        } else if (iequals(name, "x-forwarded-for")) {
            fields.x_forwarded_for.push_back(value);
        } else if (iequals(name, "forwarded")) {
            fields.forwarded.push_back(value);
        }
    }

    // Judged after the loop, so a head the reader rejects reports that error even when the method
    // or version is wrong too.
    if (line->version < 11) return Error("The WebSocket handshake was not HTTP/1.1");
    if (line->method != "GET") return Error("The WebSocket handshake method was not GET");
    if (!fields.has_connection) return Error("The WebSocket handshake Connection field is missing");
    if (!fields.connection_upgrade)
        return Error("The WebSocket handshake Connection field is missing the upgrade token");
    if (!fields.upgrade) return Error("The WebSocket handshake Upgrade field is missing");
    if (!iequals(*fields.upgrade, "websocket"))
        return Error("The WebSocket handshake Upgrade field is missing the websocket token");
    if (!fields.key) return Error("The WebSocket handshake Sec-WebSocket-Key field is missing");
    if (!fields.version) return Error("The WebSocket handshake Sec-WebSocket-Version field is missing");
    if (*fields.version != "13") return Error("The WebSocket handshake Sec-WebSocket-Version field is invalid");
    // The checks above guarantee that the key is set. Origin is passed on as an optional, so an
    // absent one stays distinct from an empty one.
    return UpgradeRequest{line->target,
                          fields.host.value_or(std::string_view{}),
                          *fields.key,
                          fields.origin,
                          std::move(fields.x_forwarded_for),
                          std::move(fields.forwarded)};
}

}  // namespace qm
