/*
 * Carries ticks over a WebSocket, one binary message each, with the game server's port in front.
 * The constructor connects, sends the hello as text and waits for the answer, so a link that
 * exists is ready for ticks. After that send() and receive() work on separate buffers.
 */
#include "ws_tick_link.hpp"

#include "hello.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <stdexcept>

namespace loss {

namespace {

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10'000};

}  // namespace

WsTickLink::WsTickLink(const char* address, std::uint16_t port, std::uint16_t server_port)
    : client_(port, CONNECT_TIMEOUT, {}, address), server_port_(server_port) {
    // As browsers do: a tick must not wait for the previous one's ACK.
    const int on = 1;
    ::setsockopt(client_.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client_.send_text(game_server_hello(server_port));
    const auto reply = client_.read_reply(CONNECT_TIMEOUT);
    if (!reply || reply->find("\"ok\":true") == std::string::npos)
        throw std::runtime_error("WebSocket hello refused: " + reply.value_or("no reply"));
}

void WsTickLink::send(std::span<const unsigned char> payload) {
    frame_ = hostile::port_frame(server_port_, {reinterpret_cast<const char*>(payload.data()), payload.size()});
    client_.send_binary(frame_);
}

std::optional<std::span<const unsigned char>> WsTickLink::receive(std::chrono::milliseconds wait) {
    auto frame = client_.read_frame(wait);
    if (!frame) {
        if (client_.ended()) throw std::runtime_error("the bridge ended the WebSocket");
        return std::nullopt;
    }
    // Something arrived but it is no tick, so the result is an empty span; nullopt is kept for a
    // wait that brought nothing.
    if (frame->opcode != testkit::OP_BINARY || frame->payload.size() < 2) return std::span<const unsigned char>{};
    // Kept in the member because the returned view must outlive `frame`; it holds until the next
    // tick replaces it. A 1202-byte message gives a view of 1200 bytes past the port.
    received_ = std::move(frame->payload);
    return std::span(reinterpret_cast<const unsigned char*>(received_.data()) + 2, received_.size() - 2);
}

}  // namespace loss
