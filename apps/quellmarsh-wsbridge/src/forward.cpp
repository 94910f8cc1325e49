#include "forward.hpp"

#include "frame.hpp"
#include "log.hpp"

#include <array>
#include <memory>
#include <tuple>

namespace qm {

namespace {

bool stream_ended(const error_code& ec) {
    return ec == asio::error::eof;
}

// Reading into a buffer makes the WebSocket layer size it before any byte has
// arrived. A zero-length read first waits for the next frame with no buffer
// of ours (control frames are answered meanwhile), so an idle connection
// holds none; the buffer is only grown once a message is under way.
Awaitable<std::tuple<error_code, std::size_t>> read_message(WsStream& ws, beast::flat_buffer& message) {
    // Not a null buffer: the layer's UTF-8 check of a text frame reads
    // through the pointer it is given even for zero bytes.
    char nothing = 0;
    auto [wait_ec, none] = co_await ws.async_read_some(asio::mutable_buffer(&nothing, 0), use_tuple);
    if (wait_ec || ws.is_message_done()) co_return std::tuple{wait_ec, std::size_t{0}};
    co_return co_await ws.async_read(message, use_tuple);
}

}  // namespace

Awaitable<Result<void>> forward_ws_to_udp(const std::string& peer, WsStream& ws, UdpSocket& udp,
                                                const Route& route) {
    // Reused for every message; the datagram is sent straight from it.
    beast::flat_buffer message;
    for (;;) {
        message.clear();
        auto [read_ec, read_bytes] = co_await read_message(ws, message);
        if (read_ec == websocket::error::closed) {
            QM_DEBUG("[{}] received ws close", peer);
            co_return Result<void>{};
        }
        if (stream_ended(read_ec)) co_return Result<void>{};
        if (read_ec) co_return to_error(read_ec).context(fmt::format("[{}] ws read", peer));
        if (!ws.got_binary())
            co_return Error(fmt::format("[{}] post-handshake non-binary ws frame is not part of the protocol", peer));

        const auto* bytes = static_cast<const std::uint8_t*>(message.data().data());
        auto frame = decode_frame({bytes, message.size()});
        if (!frame) co_return std::move(frame).error().context(fmt::format("[{}] decode ws frame", peer));
        if (!route.allows(frame->port))
            co_return Error(fmt::format("[{}] ws frame destination port {} not on allowlist (login={}, world={})",
                                        peer, frame->port, route.login_port, route.world_port));

        const udp::endpoint destination(route.server_ip, frame->port);
        const auto payload = asio::buffer(frame->payload.data(), frame->payload.size());
        auto [send_ec, sent] = co_await udp.async_send_to(payload, destination, use_tuple);
        if (send_ec)
            co_return to_error(send_ec).context(fmt::format("[{}] udp send_to {}", peer, endpoint_text(destination)));
        if (sent != frame->payload.size())
            co_return Error(fmt::format("[{}] short udp write to {}: {}/{} bytes", peer, endpoint_text(destination),
                                        sent, frame->payload.size()));
        QM_TRACE("[{}] ws→udp {} bytes → {}", peer, sent, endpoint_text(destination));
    }
}

Awaitable<Result<void>> forward_udp_to_ws(const std::string& peer, WsStream& ws, UdpSocket& udp,
                                                const Route& route) {
    // Allocated once the first datagram is waiting, so an idle connection does
    // not carry it. Datagrams land PORT_PREFIX_BYTES in, leaving room to frame
    // them in place; offering MAX_FRAME_BYTES lets an oversized one show.
    std::unique_ptr<std::array<std::uint8_t, PORT_PREFIX_BYTES + MAX_FRAME_BYTES>> buffer;
    udp::endpoint source;
    for (;;) {
        if (!buffer) {
            auto [wait_ec] = co_await udp.async_wait(udp::socket::wait_read, use_tuple);
            if (wait_ec) co_return to_error(wait_ec).context(fmt::format("[{}] udp recv_from", peer));
            buffer = std::make_unique<std::array<std::uint8_t, PORT_PREFIX_BYTES + MAX_FRAME_BYTES>>();
        }
        auto [recv_ec, received] = co_await udp.async_receive_from(
            asio::buffer(buffer->data() + PORT_PREFIX_BYTES, MAX_FRAME_BYTES), source, use_tuple);
        if (recv_ec) co_return to_error(recv_ec).context(fmt::format("[{}] udp recv_from", peer));

        if (source.address() != route.server_ip) {
            QM_WARN("[{}] dropping datagram from unexpected source ip {}: expected {}", peer,
                    source.address().to_string(), route.server_ip.to_string());
            continue;
        }
        if (!route.allows(source.port())) {
            QM_WARN("[{}] dropping datagram from {}: source port not on allowlist (login={}, world={})", peer,
                    endpoint_text(source), route.login_port, route.world_port);
            continue;
        }
        auto frame = frame_in_place(source.port(), *buffer, received);
        if (!frame)
            co_return std::move(frame).error().context(
                fmt::format("[{}] encode ws frame from {}", peer, endpoint_text(source)));

        auto [send_ec, sent] = co_await ws.async_write(asio::buffer(frame->data(), frame->size()), use_tuple);
        if (send_ec) co_return to_error(send_ec).context(fmt::format("[{}] ws send", peer));
        QM_TRACE("[{}] udp→ws {} bytes ← {}", peer, received, endpoint_text(source));
    }
}

}  // namespace qm
