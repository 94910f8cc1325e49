#pragma once

#include "base/error.hpp"
#include "protocol/http_head.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace qm {

// Header lines a client may send with its upgrade request.
inline constexpr std::size_t MAX_UPGRADE_HEADER_LINES = 124;
// Room for a real browser's request with several KiB of cookies.
inline constexpr std::size_t MAX_UPGRADE_HEADER_BYTES = 16 * 1024;

// What the bridge keeps of an accepted upgrade request: views into the head.
struct UpgradeRequest {
    std::string_view target;
    std::string_view host;  // empty when the request has none
    std::string_view key;   // Sec-WebSocket-Key, as sent
    std::optional<std::string_view> origin;
    // Every line of each, in order: what proxies say of the client. Believed
    // only from a trusted proxy.
    std::vector<std::string_view> x_forwarded_for = {};
    std::vector<std::string_view> forwarded = {};
};

// Reads a whole request head and checks it against the upgrade rules before
// anything is written: a refused upgrade gets no HTTP response at all. The
// error names the first fault or the first rule the request breaks.
Result<UpgradeRequest> parse_upgrade_request(std::string_view head);

}  // namespace qm
