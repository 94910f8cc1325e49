// The game server's end: a UDP socket on 127.0.0.1 beside the bridge that
// answers whoever sent it the first datagram (the bridge's socket for one
// session). Made in the calling thread's network namespace.
#pragma once

#include "tick_link.hpp"

#include "../hostile/support.hpp"

#include <netinet/in.h>

#include <array>
#include <cstdint>

namespace loss {

class UdpTickLink final : public TickLink {
public:
    UdpTickLink();

    std::uint16_t port() const { return port_; }

    // Before the first datagram there is nobody to send to: throws.
    void send(std::span<const unsigned char> payload) override;
    std::optional<std::span<const unsigned char>> receive(std::chrono::milliseconds wait) override;

private:
    hostile::Fd fd_;
    std::uint16_t port_ = 0;
    sockaddr_in peer_{};
    bool has_peer_ = false;
    std::array<unsigned char, 4200> buffer_{};
};

}  // namespace loss
