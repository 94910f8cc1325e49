#pragma once

#include "base/log_peer.hpp"
#include "relay/client_stream.hpp"
#include "relay/session.hpp"

#include <optional>
#include <string_view>

namespace qm {

// What the relay tells the connection it runs in.
class RelayOwner {
public:
    // Bytes came from the client: it is not idle.
    virtual void heard_from_client() = 0;
    // One of the two paths has ended (`name`: which one), with `outcome`.
    virtual void path_ended(const char* name, Result<void> outcome) = 0;

protected:
    ~RelayOwner() = default;
};

// How a client is closed for a fault in a frame it sent: the status and
// reason of a WebSocket close, which a WebTransport session's close carries too.
struct FaultClose {
    std::uint16_t status;
    std::string_view reason;
};
FaultClose fault_close(Session::FrameFault::Kind fault);

// A WebSocket client as a session's client side: each binary message one
// datagram, each datagram one binary message. The path from the client is
// readiness callbacks, as the session's own is: between reads it holds a
// wait on the transport and nothing else, and it keeps the buffer a read
// landed in only while the session's send of it waits for its socket.
class WsClientSide final : public SessionClient {
public:
    WsClientSide(const log::Peer& peer, ClientStream& client, Session& session, RelayOwner& owner)
        : peer_(peer), client_(client), session_(session), owner_(owner) {}
    WsClientSide(const WsClientSide&) = delete;
    WsClientSide& operator=(const WsClientSide&) = delete;

    // From now on a client may send datagram frames only; reading begins.
    void start();

    error_code send_frames(UdpInput& in, std::size_t count) override;
    bool backed_up() const override { return client_.output.pending(); }
    void wait_writable() override;
    void frames_sent(Result<void> sent) override;
    void session_ended(Result<void> outcome) override;

    // Whether the client's stream ended or failed under the relay, with no
    // close from the client: the end a client can come back from.
    bool stream_lost() const { return stream_lost_; }

private:
    // Where the path from the client goes on after a send that waited.
    enum class AfterSend : std::uint8_t { parse_on, read_done, end };
    // After the frames of a read: read on, or not now (a send waits, or the path has ended).
    enum class Next : std::uint8_t { read_on, waiting, ended };
    struct Close {
        std::uint16_t status;
        std::string_view reason;
    };

    void read_on(bool wait);
    void on_readable(const error_code& ec);
    // The frames of the read at hand, each datagram into the batch.
    Next relay_frames();
    // The read is done with: false while pongs wait for the client.
    bool read_done();
    void on_pongs_writable(const error_code& ec);
    void on_writable_for_session(const error_code& ec);
    // Sends the batch: whether the frames go on now; if not, the send waits
    // for the socket (frames_sent() goes on) or has ended the path.
    bool send_then(AfterSend after);
    void after_send(Result<void> sent);
    // Whatever ends the path, the datagrams before it still go out.
    Next end_with(Result<void> outcome, std::optional<Close> close = std::nullopt);
    void finish(Result<void> outcome);
    // The stream ended or failed: the path ends with `outcome`.
    void lose_stream(Result<void> outcome);

    const log::Peer& peer_;
    ClientStream& client_;
    Session& session_;
    RelayOwner& owner_;
    // The read being worked through: held only while a send of it waits.
    BufferPool<TcpInput>::Lease lease_;
    std::span<const std::uint8_t> read_;
    std::span<std::uint8_t> input_;
    AfterSend after_send_ = AfterSend::parse_on;
    // How the path ends once the datagrams before the end have gone.
    Result<void> ending_;
    std::optional<Close> close_;
    bool stream_lost_ = false;
};

}  // namespace qm
