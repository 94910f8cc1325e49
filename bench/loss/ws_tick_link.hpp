// The client's end over WebSocket: the bench's WebSocket client (the test
// kit's framing), a hello naming the game server, then each tick in one
// binary message [port: u16 big-endian][payload].
#pragma once

#include "tick_link.hpp"

#include "../hostile/ws_client.hpp"

#include <cstdint>
#include <string>

namespace loss {

class WsTickLink final : public TickLink {
public:
    // Connects to the bridge at address:port and says hello for the game
    // server at 127.0.0.1:server_port (beside the bridge); throws when the
    // bridge refuses.
    WsTickLink(const char* address, std::uint16_t port, std::uint16_t server_port);

    void send(std::span<const unsigned char> payload) override;
    std::optional<std::span<const unsigned char>> receive(std::chrono::milliseconds wait) override;

private:
    hostile::WsClient client_;
    std::uint16_t server_port_;
    std::string frame_;
    std::string received_;
};

}  // namespace loss
