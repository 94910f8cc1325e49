/*
 * Gives plain and TLS connections one set of read and write calls, choosing the path by whether a
 * session is set. The single attempts report a full or empty socket in different ways: a read
 * gives would_block, a write gives a short count and no error. The awaitable forms are loops of
 * attempt, then wait, built on those two rules.
 */
#include "websocket/client_io.hpp"

#include "websocket/tls_session.hpp"

namespace qm {

std::size_t ClientIo::read_some(std::span<std::uint8_t> into, error_code& ec) const {
    if (tls != nullptr) return tls->read(into, ec);
    const auto n = socket.read_some(asio::buffer(into.data(), into.size()), ec);
    // Callers compare with would_block alone, so both names for "nothing yet" become one.
    if (ec == asio::error::try_again) ec = asio::error::would_block;
    return n;
}

std::size_t ClientIo::write_some(std::span<const asio::const_buffer> buffers, error_code& ec) const {
    if (tls != nullptr) return tls->write(buffers, ec);
    const auto n = socket.write_some(buffers, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return n;
}

tcp::socket::wait_type ClientIo::wait_for_read() const {
    // A TLS read can be held up by bytes the session must send first; waiting for input could then
    // stall.
    return tls != nullptr && tls->wants_write() ? tcp::socket::wait_write : tcp::socket::wait_read;
}

Awaitable<std::pair<error_code, std::size_t>> ClientIo::async_read_some(std::span<std::uint8_t> into) const {
    for (;;) {
        error_code ec;
        const auto n = read_some(into, ec);
        if (ec != asio::error::would_block) co_return std::pair{ec, n};
        auto [wait_ec] = co_await socket.async_wait(wait_for_read(), use_tuple);
        if (wait_ec) co_return std::pair{wait_ec, std::size_t{0}};
    }
}

Awaitable<error_code> ClientIo::async_write_all(std::span<const std::uint8_t> bytes) const {
    while (!bytes.empty()) {
        error_code ec;
        const asio::const_buffer buffer(bytes.data(), bytes.size());
        const auto n = write_some({&buffer, 1}, ec);
        if (ec) co_return ec;
        // If 4 of 10 bytes were taken, the next attempt offers the last 6, in order, as a TLS
        // session requires. Zero taken just leads to another wait.
        bytes = bytes.subspan(n);
        if (bytes.empty()) break;
        auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
        if (wait_ec) co_return wait_ec;
    }
    co_return error_code{};
}

}  // namespace qm
