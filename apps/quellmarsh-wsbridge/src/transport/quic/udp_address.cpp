/*
 * Converts between the program's SocketAddress and the kernel's sockaddr forms, in both
 * directions. Address bytes are copied as they stand, in network order, while ports are swapped:
 * 443 is stored as the bytes 01 BB.
 */
#include "transport/quic/udp_address.hpp"

#include <cstring>

namespace qm::quic {

UdpAddress to_udp_address(const SocketAddress& address) {
    UdpAddress out;
    if (address.is_v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(address.port);
        std::memcpy(&in6->sin6_addr, address.bytes.data(), 16);
        in6->sin6_scope_id = address.scope_id;
        // The length must match the family, since the storage is larger than either address form.
        out.length = sizeof(sockaddr_in6);
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&out.storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(address.port);
        std::memcpy(&in4->sin_addr, address.bytes.data(), 4);
        out.length = sizeof(sockaddr_in);
    }
    return out;
}

SocketAddress from_sockaddr(const sockaddr* address) {
    SocketAddress out;
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        out.is_v6 = true;
        std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
        out.port = ntohs(in6->sin6_port);
        out.scope_id = in6->sin6_scope_id;
    } else {
        // Any family but AF_INET6 is read as IPv4, so callers must pass one of the two. Here is_v6
        // and scope_id keep their defaults.
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
        std::memcpy(out.bytes.data(), &in4->sin_addr, 4);
        out.port = ntohs(in4->sin_port);
    }
    return out;
}

}  // namespace qm::quic
