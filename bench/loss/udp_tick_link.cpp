/*
 * Plays the game server on a loopback UDP socket whose port the kernel picks. It learns its peer
 * by receiving, so receive() has to return a first datagram before send() can work.
 */
#include "udp_tick_link.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace loss {

// port_ is read from fd_, so fd_ must stay declared before it in the class.
UdpTickLink::UdpTickLink() : fd_(hostile::bind_udp("127.0.0.1", 0)), port_(hostile::local_port(fd_.get())) {}

void UdpTickLink::send(std::span<const unsigned char> payload) {
    if (!has_peer_) hostile::fail("the game server has nobody to send to yet");
    if (::sendto(fd_.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&peer_),
                 sizeof peer_) < 0)
        hostile::fail_errno("game server sendto");
}

std::optional<std::span<const unsigned char>> UdpTickLink::receive(std::chrono::milliseconds wait) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const auto n = ::recvfrom(fd_.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                              reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return std::nullopt;
        hostile::fail_errno("game server recvfrom");
    }
    // Only the first sender becomes the peer; later datagrams are returned without changing it.
    if (!has_peer_) {
        peer_ = from;
        has_peer_ = true;
    }
    // The view is into buffer_, so the next receive() overwrites it. An empty datagram gives an
    // empty span, not nullopt.
    return std::span<const unsigned char>(buffer_.data(), static_cast<std::size_t>(n));
}

}  // namespace loss
