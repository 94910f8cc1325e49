#pragma once

#include <string>
#include <string_view>

namespace qm {

inline constexpr std::size_t MAX_METRICS_REQUEST_BYTES = 8 * 1024;
inline constexpr std::size_t MAX_METRICS_REQUEST_FIELDS = 100;

// /healthz: whether every worker's loop answers; /readyz: whether the
// bridge takes connections (not once a stop has begun);
// /webtransport/certificate-hashes: the self-signed WebTransport
// certificates' hashes, as JSON.
enum class MetricsRoute { metrics, health, readiness, certificate_hashes, not_found, bad_request };

// What a whole request head asks for: GET (or HEAD) of /metrics, /healthz,
// /readyz or /webtransport/certificate-hashes, with or without a query.
MetricsRoute route_metrics_request(std::string_view head);

// A complete HTTP/1.1 response that closes the connection, never cached.
// HEAD gets the head alone. The hashes are JSON that pages of any origin may
// read: every client that connects sees the certificates anyway.
std::string metrics_response(MetricsRoute route, std::string_view head, std::string_view body);

// A probe's answer: 200 with `body` when `good`, else 503 with it, as plain text.
std::string probe_response(bool good, std::string_view head, std::string_view body);

}  // namespace qm
