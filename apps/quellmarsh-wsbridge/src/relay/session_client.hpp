#pragma once

#include "base/net.hpp"
#include "relay/worker_buffers.hpp"

namespace qm {

// The client side a session is attached to, as the session sees it: where
// the server's datagrams go (frames out), whether they may (writable), and
// what it tells the client side back (frames in have gone out; the
// session's own path has ended). How a frame travels to the client (a
// WebSocket message, an HTTP datagram) is the client side's business.
class SessionClient {
public:
    // Frames out: in.framed[0, count) are frames (port first), each with
    // FRAME_HEADER_ROOM free bytes in front of it for the client side's own
    // header, where it lies. All in one write; never waits.
    virtual error_code send_frames(UdpInput& in, std::size_t count) = 0;
    // Writable: whether output waits for the client. Then wait_writable(),
    // after which the session hears client_writable() once it has drained.
    virtual bool backed_up() const = 0;
    virtual void wait_writable() = 0;
    // Frames in: a send that waited for the UDP socket is done, or failed.
    virtual void frames_sent(Result<void> sent) = 0;
    // Gone: the path from the server to the client has ended with `outcome`.
    virtual void session_ended(Result<void> outcome) = 0;

protected:
    ~SessionClient() = default;
};

}  // namespace qm
