#pragma once

#include "base/log_peer.hpp"
#include "relay/connection_limit.hpp"
#include "relay/connection_state.hpp"
#include "relay/kept_sessions.hpp"
#include "relay/loop_data.hpp"
#include "relay/open_connection.hpp"
#include "relay/per_address_limit.hpp"
#include "relay/resolve.hpp"
#include "relay/session.hpp"
#include "relay/wt_client_side.hpp"
#include "transport/quic/quic_connection.hpp"
#include "webtransport/h3_connection.hpp"
#include "webtransport/session_events.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace qm {

// One WebTransport session from its QUIC connection's accept to its
// closing line, as a Connection is for a WebSocket client: the CONNECT
// held to the origin policy, the hello from the hello stream by the same
// steps as over WebSocket, then the session attached to its client side,
// then its end. Lives on its worker's thread, in its worker's open
// connections, so that the sweep, the limits and the stop see it.
class WtConnection final : public OpenConnection,
                           public webtransport::SessionEvents,
                           private RelayOwner,
                           private SessionHolder {
public:
    // A QUIC connection let in under the limits: `place` under the connection
    // limit, `counted_as` under the per-address one.
    WtConnection(quic::Connection& quic, LoopData& loop, ConnectionLimit::Place place,
                 std::optional<AddressKey> counted_as);
    ~WtConnection() override;

    // What the QUIC connection is to report to.
    quic::ConnectionEvents& events() { return h3_; }
    ConnectionPhase phase() const { return phase_; }

    // The graceful stop: GOAWAY, then the session closed with 1001 "going away".
    void stop() override;
    void cut_off() override;

private:
    friend quic::ConnectionEvents* accept_webtransport(quic::Connection& quic, LoopData& loop);

    // webtransport::SessionEvents
    webtransport::ConnectAnswer connect_request(const webtransport::ConnectRequest& request) override;
    void hello_data(std::span<const std::uint8_t> bytes, bool fin) override;
    void frame_in(std::span<const std::uint8_t> frame) override;
    void writable() override;
    void path_changed(const SocketAddress& peer) override;
    void ended(const webtransport::SessionEnd& end) override;
    void gone() override;

    // Always: a close that waits for the client's acknowledgement is bounded by the sweep.
    bool has_deadlines() const override { return true; }
    void check_deadlines(Clock::time_point now) override;
    void time_out(Ending timeout);

    void heard_from_client() override;
    void path_ended(const char* name, Result<void> outcome) override;
    void hand_over() override;

    // The hello's text is whole: its steps, the reply and the relay, or the failure reply and the close.
    void start_handshake();
    Awaitable<void> handshake();
    void handshake_done(Result<Route> route);
    // The session and its socket, and with a resume window its registration.
    Result<void> open_session(Route route);
    void relay();
    bool timed_out() const { return ending_ == Ending::handshake_timeout || ending_ == Ending::idle_timeout; }
    // The first to decide how the connection ends; fail() counts a failed
    // handshake in `stage` as it decides.
    void decide(Result<void> outcome);
    void fail(Error error, HandshakeStage stage);
    // The failure reply (unless the reply itself failed), then the close.
    void fail_handshake(Error error, HandshakeStage stage, bool reply = true);
    // The session's close, once; the QUIC connection's before a session is open.
    void begin_close(std::uint32_t code, std::string_view reason);
    // Ends once nothing is left running: the session layer's end, the
    // handshake's steps, both paths. Then the closing line.
    void end_when_settled();
    void write_closing_line(const Result<void>& outcome);
    // Once the QUIC connection is gone, if it owns itself.
    void delete_when_gone();
    void release_hello();
    bool leaves_session_kept() const;

    LoopData& loop_;
    ConnectionCounters& metrics_;
    log::Peer peer_;
    ConnectionPhase phase_ = ConnectionPhase::upgrading;
    Ending ending_ = Ending::open;
    // Until relaying, when the connection was accepted; then when the client
    // was last heard from (on the sweep's coarse clock).
    Clock::time_point since_;
    Clock::time_point pinged_;
    // When the close began, for the sweep's bound on the wait for its acknowledgement.
    std::optional<Clock::time_point> closing_since_;
    ConnectionLimit::Place place_;
    std::optional<AddressKey> counted_as_;

    // The hello as it comes, within the bound of a WebSocket message and the input budget.
    std::string hello_;
    std::size_t hello_reserved_ = 0;
    bool hello_started_ = false;
    bool handshaking_ = false;
    HandshakeStage failed_in_ = HandshakeStage::handshake;
    PendingLookup lookup_;
    std::optional<std::string> resume_token_;
    std::unique_ptr<MovingSession> resumed_;

    std::unique_ptr<Session> session_;
    std::shared_ptr<SessionHome> home_;
    std::optional<WtClientSide> client_side_;
    int paths_running_ = 0;
    const char* winner_ = nullptr;
    bool keep_session_ = false;
    bool handing_over_ = false;
    // The session layer ended with the client's connection lost, not closed.
    bool client_lost_ = false;

    std::optional<Result<void>> outcome_;
    bool session_layer_ended_ = false;
    bool quic_gone_ = false;
    bool closed_now_ = false;
    bool deleting_ = false;

    // Last: made once all it may call is there, gone first.
    webtransport::H3Connection h3_;
};

// The worker's answer to a new QUIC connection: a WebTransport connection
// of its own, on its thread, once the connection limits have a place for
// it; null (the connection dropped unanswered) when they have none.
quic::ConnectionEvents* accept_webtransport(quic::Connection& quic, LoopData& loop);

}  // namespace qm
