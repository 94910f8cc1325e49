#pragma once

#include "relay/connection_state.hpp"
#include "relay/kept_sessions.hpp"
#include "relay/open_connection.hpp"
#include "relay/session.hpp"
#include "relay/ws_client_side.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qm {

// One accepted connection from its upgrade to its closing line: its steps
// before relaying (admission), then its session attached to its client
// side, then its end. It owns all the connection holds (the transport, the
// session and, through its frame reader, its share of the input budget)
// and lives on the thread of its transport's worker, where it must be made:
// with that worker's LoopData: it keeps itself in the worker's open
// connections while it exists. While
// it relays it holds no coroutine frame and no buffer, only its waits.
class Connection final : public OpenConnection, private RelayOwner, private SessionHolder {
public:
    using Phase = ConnectionPhase;
    // The outcome its closing line shows; the connection may be destroyed in it.
    using Ended = std::function<void(Result<void>)>;

    // With a TLS context, the connection speaks TLS first, with the
    // certificate current when it was accepted; none: plain ws.
    Connection(TcpSocket socket, const tcp::endpoint& peer, LoopData& loop,
               std::shared_ptr<const TlsServerContext> tls = {});
    // Over another transport than the accepted socket's (tests wrap it).
    Connection(std::unique_ptr<Transport> transport, const tcp::endpoint& peer, LoopData& loop,
               std::shared_ptr<const TlsServerContext> tls = {});
    ~Connection() override;

    // Every step in turn, then the closing line; `ended` is called once,
    // from the connection's thread, after everything it holds is released.
    // Never throws.
    void start(Ended ended);

    // A graceful stop: no new work, a close with 1001 once upgraded; the
    // stream ends at once unless relayed output still waits for the client
    // (then the connection drains). Its closing line gives the stop as the reason.
    void stop() override;
    // The stop's grace period is over: the stream ends now and the closing
    // line is written now; the wait for a host lookup, which cannot be
    // interrupted, is abandoned.
    void cut_off() override;

    Phase phase() const { return state_.phase; }

private:
    friend void spawn_connection(TcpSocket, const tcp::endpoint&, LoopData&, std::shared_ptr<const TlsServerContext>);

    bool has_deadlines() const override { return state_.shared.policy->has_deadlines(); }
    // Ends the handshake or an idle relay that has run out of time, or pings
    // a client that has gone quiet.
    void check_deadlines(Clock::time_point now) override;
    void time_out(Ending timeout);

    // The steps before relaying, then the session and its socket.
    Awaitable<Result<void>> admit_and_open();
    void relay();
    void heard_from_client() override;
    // The first path to end decides the outcome and stops the other by
    // closing both sockets; nothing is released before both have ended.
    void path_ended(const char* name, Result<void> outcome) override;
    // Drained, the client's stream closes and the connection ends.
    void drain_later();
    void on_drain_writable(const error_code& ec);
    void close_and_end();
    void end(Result<void> outcome);
    // With a resume window: the session in the registry under the reply's token.
    void register_session();
    // Whether the relay's end leaves the session for its client to resume:
    // the client's stream was lost (no close), or it went idle.
    bool leaves_session_kept() const;
    void hand_over() override;

    ConnectionState state_;
    std::unique_ptr<Session> session_;
    std::shared_ptr<SessionHome> home_;
    // Decided as the relay's first path ends.
    bool keep_session_ = false;
    // A resuming connection takes the session over.
    bool handing_over_ = false;
    std::optional<WsClientSide> client_side_;
    Ended ended_;
    int paths_running_ = 0;
    const char* winner_ = nullptr;
    Result<void> outcome_;
};

// Makes and runs a connection on its socket's worker, from any thread; it
// lives until it has ended.
void spawn_connection(TcpSocket socket, const tcp::endpoint& peer, LoopData& loop,
                      std::shared_ptr<const TlsServerContext> tls = {});

}  // namespace qm
