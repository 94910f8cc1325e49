#include "relay/proxy_header_reader.hpp"

#include "websocket/upgrade_request.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace qm {

namespace {

static_assert(sizeof(TcpInput::bytes) >= MAX_UPGRADE_HEADER_BYTES, "a look fits in a worker's receive buffer");

// Takes `count` bytes that a look has shown to be there.
error_code take(TcpSocket& socket, std::uint8_t* into, std::size_t count) {
    const auto n = ::recv(socket.native_handle(), into, count, MSG_DONTWAIT);
    if (n < 0) return error_code(errno, boost::system::system_category());
    if (static_cast<std::size_t>(n) != count) return asio::error::eof;
    return {};
}

}  // namespace

Awaitable<Result<ProxyHeader>> read_proxy_header(TcpSocket& socket, BufferPool<TcpInput>& buffers,
                                                 bool& nothing_came) {
    // While the header is incomplete every byte seen is part of it, so each
    // is taken out of the socket as soon as it is seen: the next wait is then
    // for bytes that are new. Looking without taking would find the socket
    // readable again at once, and spin. Only the last look takes no more
    // than the header's rest: what follows it belongs to the client's stream.
    std::string taken;
    nothing_came = true;
    for (;;) {
        {
            auto buffer = buffers.acquire();
            std::uint8_t* const into = buffer->bytes.data();
            const auto n = ::recv(socket.native_handle(), into, MAX_UPGRADE_HEADER_BYTES - taken.size(),
                                  MSG_PEEK | MSG_DONTWAIT);
            if (n == 0) co_return Error(taken.empty() ? "missing header" : "truncated header");
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                co_return to_error(error_code(errno, boost::system::system_category()));
            if (n > 0) {
                nothing_came = false;
                const std::string_view looked(reinterpret_cast<const char*>(into), static_cast<std::size_t>(n));
                const auto before = taken.size();
                // The common case, a header in one piece, is read where it lies.
                if (before != 0) taken.append(looked);
                const std::string_view seen = before != 0 ? std::string_view(taken) : looked;
                const auto read = read_proxy_header(seen, MAX_UPGRADE_HEADER_BYTES);
                if (read.status == ProxyHeaderRead::Status::fail) co_return Error(std::string(read.error));
                if (read.status == ProxyHeaderRead::Status::done) {
                    if (const auto ec = take(socket, into, read.header.length - before)) co_return to_error(ec);
                    co_return read.header;
                }
                if (seen.size() == MAX_UPGRADE_HEADER_BYTES) co_return Error("malformed header");
                if (before == 0) taken.assign(looked);
                if (const auto ec = take(socket, into, looked.size())) co_return to_error(ec);
            }
        }
        auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
        if (wait_ec) co_return to_error(wait_ec);
    }
}

}  // namespace qm
