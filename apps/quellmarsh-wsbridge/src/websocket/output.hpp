#pragma once

#include "base/net.hpp"
#include "transport/transport.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace qm {

// The write side of a client's connection. Frames go out in one gather
// write, at once; what the socket does not take waits in storage that the
// connection owns only until it has drained, and later frames queue behind
// it so that no two frames ever interleave.
class WsOutput {
public:
    explicit WsOutput(Transport& transport) : transport_(transport) {}

    // Writes as much as the socket takes now and keeps the rest.
    error_code write(std::span<const asio::const_buffer> buffers);
    // One final, unmasked frame: header and payload in one gather write.
    // Nothing follows a close frame: later writes are dropped.
    error_code write_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload);
    error_code write_frame(std::uint8_t opcode, std::string_view payload) {
        return write_frame(opcode, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    }
    // One more non-blocking attempt at what is pending; never waits.
    error_code flush();
    void try_flush() { (void)flush(); }

    bool pending() const { return sent_ < pending_.size(); }
    // Waits until everything pending has gone out.
    Awaitable<error_code> drain();

private:
    Transport& transport_;
    std::vector<std::uint8_t> pending_;
    std::size_t sent_ = 0;  // bytes of pending_ already written
    bool closed_ = false;   // a close frame has been written
};

}  // namespace qm
