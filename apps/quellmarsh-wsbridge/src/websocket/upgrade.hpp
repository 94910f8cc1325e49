#pragma once

#include "app/net.hpp"
#include "websocket/upgrade_request.hpp"

namespace qm {

// Reads the upgrade request and, if it passes, answers 101. A refused
// request gets no response bytes; the error says why.
Awaitable<Result<void>> upgrade(TcpSocket& socket);

// The 101 for an accepted request: exactly three header fields.
std::string upgrade_response(std::string_view client_key);

}  // namespace qm
