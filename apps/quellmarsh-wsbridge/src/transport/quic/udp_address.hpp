#pragma once

#include "base/socket_address.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

namespace qm::quic {

// A SocketAddress as the kernel and ngtcp2 take it.
struct UdpAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;

    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

UdpAddress to_udp_address(const SocketAddress& address);
SocketAddress from_sockaddr(const sockaddr* address);

}  // namespace qm::quic
