#pragma once

#include "base/net.hpp"
#include "transport/transport.hpp"
#include "websocket/upgrade_request.hpp"

#include <string>

namespace qm {

// Reads the upgrade request into `head`, after any bytes it holds already,
// and checks it; the request's views point into `head`. Nothing is written:
// a refused request gets no response bytes, and the error says why. When
// the stream fails, `head` holds what it brought.
Awaitable<Result<UpgradeRequest>> read_upgrade_request(Transport& transport, std::string& head);

// Answers an accepted request with its 101.
Awaitable<Result<void>> accept_upgrade(Transport& transport, const UpgradeRequest& request);

// The 101 for an accepted request: exactly three header fields.
std::string upgrade_response(std::string_view client_key);

}  // namespace qm
