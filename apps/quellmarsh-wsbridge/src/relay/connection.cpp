#include "relay/connection.hpp"

#include "base/log.hpp"
#include "relay/admission.hpp"
#include "relay/open_connections.hpp"
#include "relay/session_keeping.hpp"
#include "transport/socket_transport.hpp"
#include "websocket/ws_frame.hpp"

#include <utility>

namespace qm {

namespace {

std::string debug_text(const Result<void>& outcome) {
    return outcome ? "Ok(())" : "Err(" + log::escaped_chain(outcome.error()) + ")";
}

}  // namespace

Connection::Connection(TcpSocket socket, const tcp::endpoint& peer, LoopData& loop,
                       std::shared_ptr<const TlsServerContext> tls)
    : Connection(std::make_unique<SocketTransport>(std::move(socket)), peer, loop, std::move(tls)) {}

Connection::Connection(std::unique_ptr<Transport> transport, const tcp::endpoint& peer, LoopData& loop,
                       std::shared_ptr<const TlsServerContext> tls)
    : state_(std::move(transport), peer, loop, std::move(tls)) {
    state_.metrics.connections_total.add();
    state_.metrics.connections_open.add();
    state_.loop.connections.add(*this);
}

Connection::~Connection() {
    // Gone with its worker before it ended.
    if (home_) home_->attached = nullptr;
    state_.metrics.connections_open.sub();
    // Last: the stop that waits for the final one to go may end the process.
    state_.loop.connections.remove(*this);
}

void Connection::start(Ended ended) {
    ended_ = std::move(ended);
    // Under a per-address limit the accepted line waits for the client's
    // place: a flood of refusals may take it along with the closing line.
    if (!state_.shared.per_address) state_.announce();
    asio::co_spawn(state_.client.transport->executor(), admit_and_open(),
                   [this](std::exception_ptr thrown, Result<void> admitted) {
                       if (thrown) admitted = Error("the connection's steps threw");
                       // Cut off meanwhile: its closing line is out, nothing more starts.
                       if (!admitted || state_.phase == Phase::ended) return end(std::move(admitted));
                       relay();
                   });
}

Awaitable<Result<void>> Connection::admit_and_open() {
    auto route = co_await admit(state_);
    if (!route) co_return std::move(route).error();
    session_ = std::make_unique<Session>(state_.peer, std::move(*route), state_.metrics, state_.client.buffers,
                                         state_.client.transport->executor());
    if (const auto& quota = state_.shared.policy->datagram_quota; quota.any())
        session_->limit(quota, state_.loop.clock);
    auto opened = state_.resumed ? session_->adopt(state_.resumed->take_descriptor()) : session_->open();
    state_.resumed.reset();
    if (!opened) co_return opened;
    register_session();
    state_.advance(Phase::relaying);
    state_.since = state_.loop.connections.coarse_now();
    // A client that stops acknowledging what it is sent goes as soon as a
    // silent one: the kernel gives up on it after about the same time, just
    // after the sweep would have, so that a silent client still ends as idle.
    if (const auto idle = state_.shared.policy->idle_timeout; idle.count() != 0)
        state_.client.transport->set_user_timeout(
            std::chrono::duration_cast<std::chrono::milliseconds>(idle + 4 * OpenConnections::SWEEP_PERIOD));
    co_return Result<void>{};
}

// The two paths run side by side on the connection's thread. The first to
// end decides the outcome and stops the other by closing both sockets; the
// connection then waits for it, since both use the stream and the socket.
// Closing, not cancelling: a cancel reaches only the wait pending at that
// moment, and the other path may be between two of them (its readiness
// already signalled, its callback queued), so it would wait on for ever.
void Connection::relay() {
    state_.metrics.connections_relaying.add();
    paths_running_ = 2;
    client_side_.emplace(state_.peer, state_.client, *session_, static_cast<RelayOwner&>(*this));
    session_->attach(*client_side_);
    client_side_->start();
}

void Connection::register_session() {
    if (!state_.resume_token) return;
    home_ = qm::register_session(state_.loop, *state_.resume_token, session_->route(),
                                 static_cast<SessionHolder&>(*this));
    state_.resume_token.reset();
}

bool Connection::leaves_session_kept() const {
    if (!home_) return false;
    if (handing_over_) return true;
    return state_.ending == Ending::idle_timeout || (state_.ending == Ending::open && client_side_->stream_lost());
}

void Connection::hand_over() {
    handing_over_ = true;
    // Ending already: the session goes to the taker as the end decides.
    if (winner_ || state_.phase != Phase::relaying || state_.ending != Ending::open) return;
    session_->pause();
    send_close(state_.client, ws::close_code::going_away, "session resumed elsewhere");
    state_.client.transport->close_now();
}

void Connection::heard_from_client() { state_.since = state_.loop.connections.coarse_now(); }

void Connection::path_ended(const char* name, Result<void> outcome) {
    if (!winner_) {
        winner_ = name;
        outcome_ = std::move(outcome);
        keep_session_ = leaves_session_kept();
        if (handing_over_) outcome_ = Error("session taken over by a resuming connection");
        if (keep_session_)
            session_->pause();
        else
            session_->stop();
        state_.client.output.try_flush();
        if (state_.phase != Phase::draining) {
            state_.client.transport->close_now();
            state_.advance(Phase::closing);
        }
    }
    if (--paths_running_ != 0) return;
    QM_PEER_DEBUG(state_.peer, "{} half exited: {}", winner_, debug_text(outcome_));
    state_.metrics.connections_relaying.sub();
    // Stopped while output waited for the client: it goes out, then the close.
    if (state_.phase == Phase::draining && state_.client.output.pending()) return drain_later();
    if (state_.phase == Phase::draining) return close_and_end();
    end(std::move(outcome_));
}

void Connection::drain_later() {
    state_.client.transport->wait_writable(ReadyCallback::to<&Connection::on_drain_writable>(*this));
}

// Ended early by closing the stream when the grace period is over.
void Connection::on_drain_writable(const error_code& ec) {
    if (!ec && !state_.client.output.flush() && state_.client.output.pending()) return drain_later();
    close_and_end();
}

void Connection::close_and_end() {
    state_.client.transport->close_now();
    state_.advance(Phase::closing);
    end(std::move(outcome_));
}

void Connection::end(Result<void> outcome) {
    if (state_.ending == Ending::idle_timeout) outcome = state_.timeout_error();
    // Released before the closing line, so that whoever reads it finds the
    // connection's descriptors gone and its place under the limit free.
    const SharedState& shared = state_.shared;
    // A kept session keeps the connection's place under the limit.
    const bool keep = keep_session_ && session_ && home_;
    auto place = ConnectionLimit::Place::adopt(shared.limit.get());
    if (!keep) place.release();
    if (state_.counted_as) shared.per_address->give_back(*state_.counted_as);
    state_.client.transport->close();
    if (session_ && !keep) session_->stop();
    state_.loop.accept_pause->connection_ended();
    if (session_) session_->summarise_held_back();
    if (shared.per_address) log_due_refusal_summaries(*shared.address_refusals, shared.per_address->limit());
    state_.write_closing_line(outcome);
    if (home_) settle_session(state_.loop, state_.peer, std::move(home_), session_, keep, std::move(place));
    std::exchange(ended_, nullptr)(std::move(outcome));
}

void Connection::stop() {
    // Decided already, or on its way out by itself.
    if (state_.ending != Ending::open || state_.phase >= Phase::closing) return;
    state_.end_as(Ending::stopped);
    if (session_) session_->stop();
    Transport& transport = *state_.client.transport;
    // Either way the waits of whatever step the connection is in complete
    // with an error, and the connection ends.
    if (state_.phase == Phase::upgrading) return transport.close_now();
    send_close(state_.client, ws::close_code::going_away);
    if (state_.phase != Phase::relaying || !state_.client.output.pending()) return transport.close_now();
    // Relaying, with datagrams the client has not read yet: they and the
    // close behind them go out as the client reads, within the grace period.
    // Reading stops now, which ends the path that reads.
    state_.advance(Phase::draining);
    transport.shutdown_receive();
}

void Connection::cut_off() {
    // A host lookup cannot be interrupted, but the wait for it is abandoned,
    // so that the connection ends and its worker runs out of work; its
    // streams are closed already, or closed now if output still drains.
    stop();
    if (state_.phase == Phase::draining) state_.client.transport->close_now();
    state_.lookup.abandon();
    state_.end_as(Ending::stopped);
    state_.write_closing_line(Result<void>{});
}

void Connection::check_deadlines(Clock::time_point now) {
    if (state_.ending == Ending::stopped) return;
    const ConnectionPolicy& policy = *state_.shared.policy;
    switch (state_.phase) {
        case Phase::upgrading:
        case Phase::handshaking:
            if (policy.handshake_timeout.count() != 0 && now - state_.since >= policy.handshake_timeout)
                time_out(Ending::handshake_timeout);
            return;
        case Phase::relaying: {
            session_->sweep(now);
            // since lags the client by up to a sweep: never end or ping early.
            const auto silence = now - state_.since - OpenConnections::SWEEP_PERIOD;
            if (policy.idle_timeout.count() != 0 && silence >= policy.idle_timeout)
                return time_out(Ending::idle_timeout);
            if (state_.ending == Ending::open && policy.ping_interval.count() != 0 &&
                silence >= policy.ping_interval && now - state_.pinged >= policy.ping_interval) {
                state_.pinged = now;
                state_.metrics.pings_sent.add();
                (void)state_.client.output.write_frame(ws::opcode::ping, std::span<const std::uint8_t>{});
            }
            return;
        }
        case Phase::draining:
        case Phase::closing:
        case Phase::ended: return;
    }
}

// Again at every sweep until the connection has ended: a wait that began
// just after one was cancelled is cancelled too.
void Connection::time_out(Ending timeout) {
    if (state_.ending == Ending::open) {
        state_.end_as(timeout);
        state_.metrics.timed_out(timeout == Ending::handshake_timeout ? TimeoutPhase::handshake : TimeoutPhase::idle);
    }
    Transport& transport = *state_.client.transport;
    switch (state_.phase) {
        case Phase::upgrading:
            // No response bytes: the request being read fails.
            transport.close_now();
            return;
        case Phase::handshaking:
            // Whatever the handshake waits for ends now, and it answers with the failure reply.
            state_.lookup.abandon();
            transport.cancel();
            return;
        case Phase::relaying:
            // With a token out, the session stays for its client to resume.
            if (home_)
                session_->pause();
            else
                session_->stop();
            send_close(state_.client, ws::close_code::going_away, "idle timeout");
            transport.close_now();
            return;
        case Phase::draining:
        case Phase::closing:
        case Phase::ended: return;
    }
}

void spawn_connection(TcpSocket socket, const tcp::endpoint& peer, LoopData& loop,
                      std::shared_ptr<const TlsServerContext> tls) {
    auto executor = socket.get_executor();
    // Made on the worker's own thread, at once when called there: it joins
    // that worker's open connections and counters, which only that thread touches.
    asio::dispatch(executor, [socket = std::move(socket), peer, &loop, tls = std::move(tls)]() mutable {
        auto* connection = new Connection(std::move(socket), peer, loop, std::move(tls));
        connection->own_itself();
        connection->start([connection](Result<void>) { delete connection; });
    });
}

}  // namespace qm
