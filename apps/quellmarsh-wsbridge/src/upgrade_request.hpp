#pragma once

#include "net.hpp"

namespace qm {

// Header lines a client may send with its upgrade request.
inline constexpr std::size_t MAX_UPGRADE_HEADER_LINES = 124;
// Room for a real browser's request with several KiB of cookies.
inline constexpr std::size_t MAX_UPGRADE_HEADER_BYTES = 16 * 1024;

using UpgradeRequest = http::request<http::empty_body>;

// Decides whether an upgrade request may be accepted, before anything is
// written: a refused upgrade gets no HTTP response at all. Returns the
// WebSocket layer's error for the first rule the request breaks.
error_code check_upgrade_request(const UpgradeRequest& request);

// Rewrites a request that passed the check into the exact form the WebSocket
// layer's own accept insists on, so that it never answers with an error page.
void normalize_upgrade_request(UpgradeRequest& request);

}  // namespace qm
