// One end of a path that ticks travel: a client over one of the bridge's
// transports, or the game server's UDP socket. Payloads only: each end puts
// on and takes off its own framing.
#pragma once

#include <chrono>
#include <optional>
#include <span>

namespace loss {

class TickLink {
public:
    virtual ~TickLink() = default;
    // Throws when the path is gone.
    virtual void send(std::span<const unsigned char> payload) = 0;
    // The next payload within `wait`, or nothing; the span lives until the
    // next call. Throws when the path is gone.
    virtual std::optional<std::span<const unsigned char>> receive(std::chrono::milliseconds wait) = 0;
};

}  // namespace loss
