#pragma once

#include "base/net.hpp"

#include <cstdint>
#include <string>

namespace qm {

// Where one connection's traffic may go; settled by its handshake, then fixed.
struct Route {
    std::string host;  // as the client announced it
    std::uint16_t login_port = 0;
    std::uint16_t world_port = 0;  // with login_port, the port allowlist
    asio::ip::address server_ip;

    bool allows(std::uint16_t port) const { return port == login_port || port == world_port; }
};

}  // namespace qm
