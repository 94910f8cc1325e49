#include "websocket/upgrade.hpp"

#include "websocket/accept_key.hpp"

#include <algorithm>

namespace qm {

namespace {

// Appends what one read brings to the `size` bytes at the front of
// `received`, which grows up to the upgrade request's bound.
Awaitable<error_code> read_more(Transport& transport, std::string& received, std::size_t& size) {
    if (size == received.size())
        received.resize(std::min(std::max<std::size_t>(size * 2, 1024), MAX_UPGRADE_HEADER_BYTES));
    auto [ec, n] = co_await transport.read_some(
        {reinterpret_cast<std::uint8_t*>(received.data()) + size, received.size() - size});
    size += n;
    co_return ec;
}

// The request head, read and bounded, after whatever `received` holds
// already. Returns its length.
Awaitable<Result<std::size_t>> read_request_head(Transport& transport, std::string& received) {
    std::size_t size = received.size();
    for (;;) {
        if (const auto length = request_head_length(std::string_view(received.data(), size)); length != 0) {
            // The client must wait for the 101 before it sends frames.
            if (length != size) co_return Error("data received behind the upgrade request");
            co_return length;
        }
        if (size == MAX_UPGRADE_HEADER_BYTES) co_return Error("header limit exceeded");
        const auto ec = co_await read_more(transport, received, size);
        if (ec) received.resize(size);
        if (ec == asio::error::eof) co_return Error(size == 0 ? "end of stream" : "partial message");
        if (ec) co_return to_error(ec);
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

Awaitable<Result<UpgradeRequest>> read_upgrade_request(Transport& transport, std::string& head) {
    auto head_length = co_await read_request_head(transport, head);
    if (!head_length) co_return std::move(head_length).error();
    co_return parse_upgrade_request(std::string_view(head.data(), *head_length));
}

Awaitable<Result<void>> accept_upgrade(Transport& transport, const UpgradeRequest& request) {
    const std::string response = upgrade_response(request.key);
    const auto ec =
        co_await transport.write_all({reinterpret_cast<const std::uint8_t*>(response.data()), response.size()});
    if (ec) co_return to_error(ec);
    co_return Result<void>{};
}

}  // namespace qm
