#include "relay/proxy_header_reader.hpp"

#include "websocket/upgrade_request.hpp"

#include <string>

namespace qm {

static_assert(sizeof(TcpInput::bytes) >= MAX_UPGRADE_HEADER_BYTES, "a look fits in a worker's receive buffer");

Awaitable<Result<ProxyHeader>> read_proxy_header(Transport& transport, BufferPool<TcpInput>& buffers,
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
            error_code ec;
            const auto n = transport.peek({into, MAX_UPGRADE_HEADER_BYTES - taken.size()}, ec);
            if (ec == asio::error::eof) co_return Error(taken.empty() ? "missing header" : "truncated header");
            if (ec && ec != asio::error::would_block) co_return to_error(ec);
            if (n > 0) {
                nothing_came = false;
                const std::string_view looked(reinterpret_cast<const char*>(into), n);
                const auto before = taken.size();
                // The common case, a header in one piece, is read where it lies.
                if (before != 0) taken.append(looked);
                const std::string_view seen = before != 0 ? std::string_view(taken) : looked;
                const auto read = read_proxy_header(seen, MAX_UPGRADE_HEADER_BYTES);
                if (read.status == ProxyHeaderRead::Status::fail) co_return Error(std::string(read.error));
                if (read.status == ProxyHeaderRead::Status::done) {
                    if (const auto take_ec = transport.take({into, read.header.length - before})) co_return to_error(take_ec);
                    co_return read.header;
                }
                if (seen.size() == MAX_UPGRADE_HEADER_BYTES) co_return Error("malformed header");
                if (before == 0) taken.assign(looked);
                if (const auto take_ec = transport.take({into, looked.size()})) co_return to_error(take_ec);
            }
        }
        if (auto wait_ec = co_await transport.readable()) co_return to_error(wait_ec);
    }
}

}  // namespace qm
