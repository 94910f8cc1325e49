/*
 * Builds the awaitable steps on the non-blocking calls: each loop tries the stream first and
 * suspends only when it can go no further.
 */
#include "transport/transport.hpp"

namespace qm {

Awaitable<std::pair<error_code, std::size_t>> Transport::read_some(std::span<std::uint8_t> into) {
    for (;;) {
        error_code ec;
        // Reading comes before waiting, because input already held inside the transport may not
        // make the socket readable again.
        const auto n = read(into, ec);
        if (ec != asio::error::would_block) co_return std::pair{ec, n};
        if (auto wait_ec = co_await readable()) co_return std::pair{wait_ec, std::size_t{0}};
    }
}

Awaitable<error_code> Transport::write_all(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        error_code ec;
        const asio::const_buffer buffer(bytes.data(), bytes.size());
        const auto n = write({&buffer, 1}, ec);
        if (ec) co_return ec;
        bytes = bytes.subspan(n);
        if (bytes.empty()) break;
        if (auto wait_ec = co_await writable()) co_return wait_ec;
    }
    co_return error_code{};
}

}  // namespace qm
