// The hello both transports' clients send: the game server beside the
// bridge, on its loopback. The world port must differ from the login port;
// the ticks never use it.
#pragma once

#include "../hostile/ws_client.hpp"

#include <cstdint>
#include <string>

namespace loss {

inline std::string game_server_hello(std::uint16_t server_port) {
    const auto world_port = static_cast<std::uint16_t>(server_port == 0xffff ? server_port - 1 : server_port + 1);
    return hostile::hello_json("127.0.0.1", server_port, world_port);
}

}  // namespace loss
