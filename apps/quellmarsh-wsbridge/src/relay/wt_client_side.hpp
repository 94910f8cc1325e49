#pragma once

#include "base/log_peer.hpp"
#include "metrics/counters.hpp"
#include "relay/session.hpp"
#include "relay/ws_client_side.hpp"
#include "webtransport/h3_connection.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace qm {

// A WebTransport client as a session's client side: each frame of an HTTP
// datagram (or of a stream record, for one too big for a datagram) one
// datagram to the server, each datagram from it one frame, by whichever
// path the session layer picks. The path from the client is the session
// layer's calls: between frames it holds nothing, and it borrows a buffer
// of the worker's only while a send of a frame waits for the UDP socket.
class WtClientSide final : public SessionClient {
public:
    WtClientSide(const log::Peer& peer, webtransport::H3Connection& h3, Session& session, RelayOwner& owner,
                 WorkerBuffers& buffers, ConnectionCounters& metrics)
        : peer_(peer), h3_(h3), session_(session), owner_(owner), buffers_(buffers), metrics_(metrics) {}
    WtClientSide(const WtClientSide&) = delete;
    WtClientSide& operator=(const WtClientSide&) = delete;

    // Frames in: one frame (port first) from the client. A fault of the
    // client's closes its session as its WebSocket connection would be closed.
    void frame_in(std::span<const std::uint8_t> frame);
    // The session layer has room for frames again.
    void writable();
    // The client's session has ended under the relay: the path from the client ends with `outcome`.
    void client_ended(Result<void> outcome);

    error_code send_frames(UdpInput& in, std::size_t count) override;
    bool backed_up() const override { return backed_up_; }
    void wait_writable() override { waits_writable_ = true; }
    void frames_sent(Result<void> sent) override;
    void session_ended(Result<void> outcome) override;

private:
    void finish(Result<void> outcome);

    const log::Peer& peer_;
    webtransport::H3Connection& h3_;
    Session& session_;
    RelayOwner& owner_;
    WorkerBuffers& buffers_;
    ConnectionCounters& metrics_;
    // Held only while a send waits for the UDP socket; the frame is copied
    // into it then, as the session layer's bytes live only for its call.
    BufferPool<TcpInput>::Lease waiting_send_;
    bool backed_up_ = false;
    bool waits_writable_ = false;
    // The path from the client has ended.
    bool ended_ = false;
};

}  // namespace qm
