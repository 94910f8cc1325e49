#include "ws_upgrade.hpp"

#include <algorithm>

namespace qm {

namespace {

// The request head, read ourselves and bounded: the layer's own reader
// refuses what we accept (Connection tokens separated by blanks) and answers
// a bad request with an error page. Returns the head's length in `received`.
Awaitable<Result<std::size_t>> read_request_head(TcpSocket& socket, std::string& received) {
    std::size_t size = 0;
    for (;;) {
        if (size == received.size()) {
            if (size == MAX_UPGRADE_HEADER_BYTES) co_return Error("header limit exceeded");
            received.resize(std::min(std::max<std::size_t>(size * 2, 1024), MAX_UPGRADE_HEADER_BYTES));
        }
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(received.data() + size, received.size() - size),
                                                       use_tuple);
        if (ec == asio::error::eof) co_return Error(size == 0 ? "end of stream" : "partial message");
        if (ec) co_return to_error(ec);
        size += n;
        const auto length = request_head_length(std::string_view(received.data(), size));
        if (length == 0) continue;
        // The client must wait for the 101 before it sends frames.
        if (length != size) co_return Error("data received behind the upgrade request");
        co_return length;
    }
}

}  // namespace

http::request<http::empty_body> layer_request(const UpgradeRequest& request) {
    http::request<http::empty_body> out{http::verb::get, request.target, 11};
    out.set(http::field::host, request.host);
    out.set(http::field::connection, "upgrade");
    out.set(http::field::upgrade, "websocket");
    out.set(http::field::sec_websocket_key, request.key);
    out.set(http::field::sec_websocket_version, "13");
    return out;
}

Awaitable<Result<void>> upgrade(WsStream& ws) {
    std::string received;
    auto head_length = co_await read_request_head(ws.next_layer(), received);
    if (!head_length) co_return std::move(head_length).error();
    auto request = parse_upgrade_request(std::string_view(received.data(), *head_length));
    if (!request) co_return std::move(request).error();
    // The layer computes the accept digest in a fixed 24-character buffer.
    if (request->key.size() > 24) co_return Error("The WebSocket handshake Sec-WebSocket-Key field is invalid");

    ws.read_message_max(MAX_WS_MESSAGE_BYTES);
    ws.auto_fragment(false);
    auto [accept_ec] = co_await ws.async_accept(layer_request(*request), use_tuple);
    if (accept_ec) co_return to_error(accept_ec);
    co_return Result<void>{};
}

}  // namespace qm
