/*
 * Sends frames at once where possible and queues what the socket leaves over. A write goes to the
 * socket only while nothing is pending; otherwise it joins the queue, which flush and drain empty
 * from the front. An error is returned to the caller, and the failed buffers are not queued.
 * close_now works on the socket alone and knows nothing of the queue, so output that must arrive
 * has to be drained before it.
 */
#include "websocket/output.hpp"

#include "websocket/tls_session.hpp"
#include "websocket/ws_frame.hpp"

#include <sys/socket.h>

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
        written = io_.write_some(buffers, ec);
        if (ec) return ec;
        if (written == total_size(buffers)) return {};
    }
    // The socket took only part: keep the rest, in order.
    for (const auto& b : buffers) {
        // With buffers of 4 and 10 bytes and 6 written, the first is skipped whole, the second
        // loses 2, and 8 bytes are queued. If output was already pending, written is 0 and
        // everything is queued.
        const auto* bytes = static_cast<const std::uint8_t*>(b.data());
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
    // Set after the write, which would otherwise drop the close frame itself. A close frame left
    // in the queue still goes out, since flush does not look at this flag.
    closed_ = closed_ || opcode == ws::opcode::close;
    return ec;
}

error_code WsOutput::flush() {
    if (!pending()) return {};
    error_code ec;
    const asio::const_buffer rest(pending_.data() + sent_, pending_.size() - sent_);
    const auto n = io_.write_some({&rest, 1}, ec);
    if (ec) return ec;
    sent_ += n;
    if (!pending()) {
        // Drained: the connection holds no output storage again.
        std::vector<std::uint8_t>().swap(pending_);
        // Goes back to 0 together with the emptied vector; a stale offset would make pending()
        // miss newly queued bytes.
        sent_ = 0;
    }
    return {};
}

Awaitable<error_code> WsOutput::drain() {
    while (pending()) {
        auto [wait_ec] = co_await io_.socket.async_wait(tcp::socket::wait_write, use_tuple);
        if (wait_ec) co_return wait_ec;
        // A flush that moves nothing is no error; the loop waits again.
        if (auto ec = flush()) co_return ec;
    }
    co_return error_code{};
}

void close_now(TcpSocket& socket, TlsSession* tls) {
    if (!socket.is_open()) return;
    if (tls != nullptr) tls->close_notify();
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> discard;
    // Bounded: a client that keeps sending gets its reset.
    for (int i = 0; i < 16; ++i)
        if (::recv(socket.native_handle(), discard.data(), discard.size(), MSG_DONTWAIT) <= 0) break;
    socket.close(ignored);
}

}  // namespace qm
