/*
 * Sorts a scrape's request head into a route, then turns that route into a complete response; the
 * caller's body is used only for the metrics route.
 */
#include "metrics/metrics_request.hpp"

#include "metrics/exposition.hpp"
#include "protocol/http_head.hpp"

#include <fmt/format.h>

namespace qm {

namespace {

bool is_head_request(std::string_view head) { return head.starts_with("HEAD "); }

}  // namespace

MetricsRoute route_metrics_request(std::string_view head) {
    RequestHeadReader reader(head, MAX_METRICS_REQUEST_FIELDS);
    auto line = reader.request_line();
    if (!line || line->version < 10 || line->version > 11) return MetricsRoute::bad_request;
    // The fields are not used, but reading them to the end makes a malformed one a bad request
    // whatever the path.
    HeaderField field;
    for (;;) {
        auto more = reader.next_field(field);
        if (!more) return MetricsRoute::bad_request;
        if (!*more) break;
    }
    // Without a '?' find gives npos and the whole target is kept; "/metrics?x=1" becomes
    // "/metrics", while "/metrics/" is not found.
    const auto path = line->target.substr(0, line->target.find('?'));
    if ((line->method == "GET" || line->method == "HEAD") && path == "/metrics") return MetricsRoute::metrics;
    return MetricsRoute::not_found;
}

std::string metrics_response(MetricsRoute route, std::string_view head, std::string_view body) {
    std::string_view status = "200 OK";
    std::string_view type = METRICS_CONTENT_TYPE;
    if (route == MetricsRoute::not_found) {
        status = "404 Not Found";
        type = "text/plain; charset=utf-8";
        body = "not found\n";
    } else if (route == MetricsRoute::bad_request) {
        status = "400 Bad Request";
        type = "text/plain; charset=utf-8";
        body = "bad request\n";
    }
    // Content-Length is the body's size for HEAD too, though the body is then left off.
    std::string out = fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n",
        status, type, body.size());
    if (!is_head_request(head)) out.append(body);
    return out;
}

}  // namespace qm
