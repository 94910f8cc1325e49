#pragma once

#include "net.hpp"

#include <sys/socket.h>

#include <array>

namespace qm {

// The TCP stream under a WebSocket connection. A type of its own so that the
// WebSocket layer finds our teardown below instead of its generic one.
class WsTransport : public TcpSocket {
public:
    explicit WsTransport(TcpSocket&& socket) : TcpSocket(std::move(socket)) {}
};

using WsStream = websocket::stream<WsTransport>;

// Once the close handshake is done, or the layer has failed the connection
// and written its close, the connection is over. The layer's own teardown
// would wait for the client's end of stream, holding both descriptors for as
// long as a client that vanished without a FIN stays silent. We end it now:
// the FIN goes out behind the close frame, and what the client has already
// sent is discarded first so that the close sends a FIN, not a reset that
// could take the close frame with it.
inline void close_now(WsTransport& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> discard;
    // Bounded: a client that keeps sending gets its reset.
    for (int i = 0; i < 16; ++i)
        if (::recv(socket.native_handle(), discard.data(), discard.size(), MSG_DONTWAIT) <= 0) break;
    socket.close(ignored);
}

inline void teardown(beast::role_type, WsTransport& socket, error_code& ec) {
    close_now(socket);
    ec = {};
}

template <class TeardownHandler>
void async_teardown(beast::role_type, WsTransport& socket, TeardownHandler&& handler) {
    close_now(socket);
    asio::post(socket.get_executor(), beast::bind_front_handler(std::forward<TeardownHandler>(handler), error_code{}));
}

}  // namespace qm
