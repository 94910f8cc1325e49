#pragma once

#include <string>
#include <string_view>

namespace qm {

inline constexpr std::size_t MAX_METRICS_REQUEST_BYTES = 8 * 1024;
inline constexpr std::size_t MAX_METRICS_REQUEST_FIELDS = 100;

enum class MetricsRoute { metrics, not_found, bad_request };

// What a whole request head asks for: GET (or HEAD) /metrics, with or
// without a query, is the one thing there is.
MetricsRoute route_metrics_request(std::string_view head);

// A complete HTTP/1.1 response that closes the connection. HEAD gets the
// head alone.
std::string metrics_response(MetricsRoute route, std::string_view head, std::string_view body);

}  // namespace qm
