/*
 * Turns the head of one HTTP request into a route and builds the full text of its response,
 * without touching a socket. route_metrics_request parses the head and picks the route;
 * metrics_response or probe_response then formats the answer. Both take the raw head again, since
 * its first bytes decide whether the body is sent.
 */
#include "metrics/metrics_request.hpp"

#include "metrics/exposition.hpp"
#include "protocol/http_head.hpp"

#include <fmt/format.h>

namespace qm {

namespace {

bool is_head_request(std::string_view head) { return head.starts_with("HEAD "); }

constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";

constexpr std::string_view JSON = "application/json";

// `extra`: further header lines, each ending in CRLF.
std::string response(std::string_view status, std::string_view type, std::string_view head, std::string_view body,
                     std::string_view extra = {}) {
    std::string out = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n{}"
        "Connection: close\r\n\r\n",
        status, type, body.size(), extra);
    // Content-Length above still counts the body left out for HEAD: "ready\n" gives 6 either way.
    if (!is_head_request(head)) out.append(body);
    return out;
}

}  // namespace

MetricsRoute route_metrics_request(std::string_view head) {
    RequestHeadReader reader(head, MAX_METRICS_REQUEST_FIELDS);
    auto line = reader.request_line();
    if (!line || line->version < 10 || line->version > 11) return MetricsRoute::bad_request;
    HeaderField field;
    // The fields' contents are not used, but all must parse before the target is looked at, so a
    // malformed head gives 400 even for an unknown path.
    for (;;) {
        auto more = reader.next_field(field);
        if (!more) return MetricsRoute::bad_request;
        if (!*more) break;
    }
    // Without a '?' find gives npos and substr keeps the whole target; "/metrics?x=1" becomes
    // "/metrics".
    const auto path = line->target.substr(0, line->target.find('?'));
    if (line->method != "GET" && line->method != "HEAD") return MetricsRoute::not_found;
    if (path == "/metrics") return MetricsRoute::metrics;
    if (path == "/healthz") return MetricsRoute::health;
    if (path == "/readyz") return MetricsRoute::readiness;
    if (path == "/webtransport/certificate-hashes") return MetricsRoute::certificate_hashes;
    return MetricsRoute::not_found;
}

std::string metrics_response(MetricsRoute route, std::string_view head, std::string_view body) {
    switch (route) {
        case MetricsRoute::metrics: return response("200 OK", METRICS_CONTENT_TYPE, head, body);
        case MetricsRoute::bad_request: return response("400 Bad Request", PLAIN_TEXT, head, "bad request\n");
        case MetricsRoute::certificate_hashes:
            return response("200 OK", JSON, head, body, "Access-Control-Allow-Origin: *\r\n");
        // Probe answers come from probe_response; passed here, these routes would get the 404
        // below.
        case MetricsRoute::health:
        case MetricsRoute::readiness:
        case MetricsRoute::not_found: break;
    }
    return response("404 Not Found", PLAIN_TEXT, head, "not found\n");
}

std::string probe_response(bool good, std::string_view head, std::string_view body) {
    return response(good ? "200 OK" : "503 Service Unavailable", PLAIN_TEXT, head, body);
}

}  // namespace qm
