/*
 * Sends frames without waiting and keeps what the stream does not take. write() reaches the
 * transport only while nothing is pending and otherwise appends, which keeps the bytes in order.
 * flush() and drain() then work through pending_ from sent_ on.
 */
#include "websocket/output.hpp"

#include "websocket/ws_frame.hpp"

#include <array>

namespace qm {

namespace {

std::size_t total_size(std::span<const asio::const_buffer> buffers) {
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    return total;
}

}  // namespace

error_code WsOutput::write(std::span<const asio::const_buffer> buffers) {
    if (closed_) return {};
    std::size_t written = 0;
    if (!pending()) {
        error_code ec;
        written = transport_.write(buffers, ec);
        if (ec) return ec;
        if (written == total_size(buffers)) return {};
    }
    // The socket took only part: keep the rest, in order.
    for (const auto& b : buffers) {
        const auto* bytes = static_cast<const std::uint8_t*>(b.data());
        // `written` counts down across the buffers. With 5 bytes taken of a 2-byte header and a
        // 10-byte payload, the header is skipped whole and the payload's last 7 bytes are kept.
        const std::size_t skip = std::min(written, b.size());
        written -= skip;
        pending_.insert(pending_.end(), bytes + skip, bytes + b.size());
    }
    return {};
}

error_code WsOutput::write_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload) {
    const ws::FrameHeader header(opcode, payload.size());
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header.view().data(), header.size),
                                                  asio::buffer(payload.data(), payload.size())};
    auto ec = write(frame);
    // Set only after the write, since write() drops whatever comes once closed_ is true, and that
    // would include the close frame itself.
    closed_ = closed_ || opcode == ws::opcode::close;
    return ec;
}

error_code WsOutput::flush() {
    if (!pending()) return {};
    error_code ec;
    const asio::const_buffer rest(pending_.data() + sent_, pending_.size() - sent_);
    const auto n = transport_.write({&rest, 1}, ec);
    if (ec) return ec;
    sent_ += n;
    if (!pending()) {
        // Drained: the connection holds no output storage again.
        std::vector<std::uint8_t>().swap(pending_);
        sent_ = 0;
    }
    return {};
}

Awaitable<error_code> WsOutput::drain() {
    while (pending()) {
        if (auto wait_ec = co_await transport_.writable()) co_return wait_ec;
        if (auto ec = flush()) co_return ec;
    }
    co_return error_code{};
}

}  // namespace qm
