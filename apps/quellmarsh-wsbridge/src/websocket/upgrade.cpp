#include "websocket/upgrade.hpp"

#include "websocket/accept_key.hpp"

#include <algorithm>

namespace qm {

namespace {

// The request head, read and bounded. Returns its length in `received`.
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

std::string upgrade_response(std::string_view client_key) {
    static constexpr std::string_view HEAD =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Connection: Upgrade\r\n"
        "Upgrade: websocket\r\n"
        "Sec-WebSocket-Accept: ";
    const auto key = ws::accept_key(client_key);
    std::string response;
    response.reserve(HEAD.size() + key.size() + 4);
    response.append(HEAD).append(key.data(), key.size()).append("\r\n\r\n");
    return response;
}

Awaitable<Result<UpgradeRequest>> read_upgrade_request(TcpSocket& socket, std::string& head) {
    auto head_length = co_await read_request_head(socket, head);
    if (!head_length) co_return std::move(head_length).error();
    co_return parse_upgrade_request(std::string_view(head.data(), *head_length));
}

Awaitable<Result<void>> accept_upgrade(TcpSocket& socket, const UpgradeRequest& request) {
    const std::string response = upgrade_response(request.key);
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(response), use_tuple);
    if (ec) co_return to_error(ec);
    co_return Result<void>{};
}

}  // namespace qm
