#pragma once

#include "upgrade_request.hpp"
#include "ws_transport.hpp"

namespace qm {

// Largest message and frame a client may send.
inline constexpr std::size_t MAX_WS_MESSAGE_BYTES = 64 * 1024 * 1024;
inline constexpr std::size_t MAX_WS_FRAME_BYTES = 16 * 1024 * 1024;

// Reads the upgrade request and, if it passes, answers 101. A refused
// request gets no response bytes; the error says why.
Awaitable<Result<void>> upgrade(WsStream& ws);

// An accepted request in the one form the WebSocket layer's accept takes
// without ever answering with an error page.
http::request<http::empty_body> layer_request(const UpgradeRequest& request);

}  // namespace qm
