/*
 * Takes one WebTransport client from its QUIC connection's accept to its closing line. The CONNECT
 * moves phase_ from upgrading to handshaking, the hello's bytes gather until their stream ends,
 * and a coroutine then finds the route; handshake_done answers the client, opens the session
 * towards the server and starts two relay paths. Ends come from the client, a path, a deadline or
 * a stop, in whatever order, and meet in end_when_settled, which waits for the session layer, the
 * coroutine and both paths. The first recorded outcome wins, with timeouts and takeovers put over
 * it. The object is deleted by a posted task once QUIC is done with it.
 */
#include "relay/wt_connection.hpp"

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "relay/hello_route.hpp"
#include "relay/open_connections.hpp"
#include "relay/session_keeping.hpp"
#include "websocket/ws_frame.hpp"
#include "websocket/ws_frame_reader.hpp"

#include <utility>
#include <vector>

namespace qm {

namespace {

using Phase = ConnectionPhase;

// How long a close may wait for the client's acknowledgement before the
// QUIC connection goes without it.
constexpr auto CLOSE_BOUND = 4 * OpenConnections::SWEEP_PERIOD;

// The count is of lines held back since the last one written, so a flood of refusals costs one
// line with a number in it.
void summarise_limit_refusals(std::uint32_t limit, std::uint64_t held_back) {
    QM_INFO("suppressed {} more refused webtransport sessions: too many connections (limit {})", held_back, limit);
}

// Borrows the text without a copy. The temporary replies passed through here live to the end of
// their full expression, which covers the call to write_hello_reply and nothing after it.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Asks the connection limit first and the per-address one second; a null pointer in SharedState
// means that limit is not in force. Each refusal is counted in the metrics even when its log line
// is held back.
quic::ConnectionEvents* accept_webtransport(quic::Connection& quic, LoopData& loop) {
    const SharedState& shared = loop.shared;
    const log::Peer peer{quic.peer().to_string()};
    if (shared.limit && !shared.limit->try_take()) {
        loop.metrics.wt_refused[static_cast<std::size_t>(RefusalReason::limit)].add();
        const auto limit = shared.limit->limit();
        warn_repeated(
            loop.wt_refusals,
            [&] { QM_PEER_INFO(peer, "connection ended: too many connections (limit {}) (webtransport)", limit); },
            [&](std::uint64_t held_back) { summarise_limit_refusals(limit, held_back); }, log::Level::info);
        return nullptr;
    }
    // From here the place taken above travels as an object: moved into the connection, then
    // released at its end or passed on with a kept session.
    auto place = ConnectionLimit::Place::adopt(shared.limit.get());
    std::optional<AddressKey> counted_as;
    if (const auto& per_address = shared.per_address) {
        // Made from the IP without the port, so connections from different ports of one address
        // count together.
        const auto key = AddressKey::of(quic.peer().ip());
        if (!per_address->try_take(key)) {
            loop.metrics.wt_refused[static_cast<std::size_t>(RefusalReason::per_ip_limit)].add();
            // The bookkeeping of refusals serves only the log lines, so it is skipped when they
            // would not be written; the metric above counts either way.
            if (log::enabled(log::Level::info))
                shared.address_refusals->refuse(
                    key, AddressRefusals::Clock::now(),
                    [&] {
                        QM_PEER_INFO(peer, "connection ended: too many connections from {} (limit {}) (webtransport)",
                                     key.to_string(), per_address->limit());
                    },
                    [&](const AddressKey* of, std::uint64_t summarised) {
                        log_refusal_summary(of, summarised, per_address->limit());
                    });
            return nullptr;
        }
        counted_as = key;
    }
    // The caller gets only the events interface, so nobody outside can delete the connection: it
    // owns itself, and delete_when_gone ends it.
    auto* connection = new WtConnection(quic, loop, std::move(place), counted_as);
    connection->own_itself();
    return &connection->events();
}

WtConnection::WtConnection(quic::Connection& quic, LoopData& loop, ConnectionLimit::Place place,
                           std::optional<AddressKey> counted_as)
    : loop_(loop),
      metrics_(loop.metrics),
      peer_{quic.peer().to_string()},
      since_(loop.clock.now()),
      place_(std::move(place)),
      counted_as_(counted_as),
      h3_(quic, *this) {
    // The open count falls only in the destructor, so it still includes a session whose closing
    // line is written while its QUIC connection lingers.
    metrics_.wt_sessions_total.add();
    metrics_.wt_sessions_open.add();
    QM_PEER_INFO(peer_, "accepted; webtransport over quic");
    loop_.connections.add(*this);
}

WtConnection::~WtConnection() {
    // Gone with its worker before it ended.
    if (home_) home_->attached = nullptr;
    // A connection destroyed in the middle of its hello still holds part of the input budget that
    // all connections share.
    release_hello();
    metrics_.wt_sessions_open.sub();
    // Last: the stop that waits for the final one to go may end the process.
    loop_.connections.remove(*this);
}

// A second CONNECT meets the 503 too, as the first has moved the phase on. A request that carries
// no origin passes the policy, since only a present origin is compared.
webtransport::ConnectAnswer WtConnection::connect_request(const webtransport::ConnectRequest& request) {
    // Stopped or timed out while the handshake went on.
    if (ending_ != Ending::open || phase_ != Phase::upgrading) return webtransport::ConnectAnswer::refuse(503);
    if (request.origin && !loop_.shared.policy->origins.allows(*request.origin)) {
        fail(Error(fmt::format("origin not allowed: {}", *request.origin)), HandshakeStage::policy);
        // Set before the posted close runs, so that a stop() in between finds the end decided and
        // leaves it alone.
        phase_ = Phase::closing;
        // After the refusal has gone out with this event's packets.
        asio::post(loop_.executor, [this] { begin_close(0, {}); });
        return webtransport::ConnectAnswer::refuse(403);
    }
    phase_ = Phase::handshaking;
    return webtransport::ConnectAnswer::accept();
}

// Bounded as a WebSocket hello message is: by the largest message and by
// the room all incoming messages share.
void WtConnection::hello_data(std::span<const std::uint8_t> bytes, bool fin) {
    // Bytes are dropped without a fault before the CONNECT is accepted, after the fin, and after a
    // failure has set the phase to closing.
    if (phase_ != Phase::handshaking || hello_started_) return;
    if (!bytes.empty()) {
        // Tested on the sum before anything is appended, so hello_ never grows past the bound; a
        // hello of exactly that size passes.
        if (hello_.size() + bytes.size() > ws::MAX_MESSAGE_BYTES)
            return fail_handshake(
                Error("the hello exceeded the locally configured limit").context("read the hello stream"),
                HandshakeStage::handshake);
        if (auto* budget = loop_.shared.input_budget.get()) {
            if (!budget->try_reserve(bytes.size())) {
                budget->count_refusal();
                return fail_handshake(Error("message too big for the memory budget").context("read the hello stream"),
                                      HandshakeStage::handshake);
            }
            // Counts only what the budget granted, and stays 0 without a budget, so release_hello
            // gives back the same amount.
            hello_reserved_ += bytes.size();
        }
        hello_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    if (fin) start_handshake();
}

// May be called again: the exchange leaves 0, so the destructor's call after a finished handshake
// releases nothing. A count other than 0 also proves that there is a budget to release to. The
// swap frees the text's memory, which clear() would keep.
void WtConnection::release_hello() {
    if (hello_reserved_ != 0) loop_.shared.input_budget->release(std::exchange(hello_reserved_, 0));
    std::string().swap(hello_);
}

void WtConnection::start_handshake() {
    hello_started_ = true;
    // True only while the coroutine runs. end_when_settled holds off for as long, which keeps this
    // object alive under the coroutine; hello_started_ stays set for good.
    handshaking_ = true;
    // The handler acts only on an exception, as a normal finish has called handshake_done from
    // inside the coroutine. Without it handshaking_ would stay true and the connection could never
    // settle.
    asio::co_spawn(loop_.executor, handshake(), [this](std::exception_ptr thrown) {
        if (!thrown) return;
        handshaking_ = false;
        handshake_done(Error("the handshake's steps threw"));
    });
}

Awaitable<void> WtConnection::handshake() {
    Result<ClientHello> hello = valid_utf8(hello_) ? parse_hello(hello_, resume_member(loop_))
                                                   : Result<ClientHello>(Error("the hello was not valid utf8"));
    // Given back before the wait below, so that a slow host lookup holds none of the shared input
    // budget.
    release_hello();
    // resumed_ and failed_in_ go in to be filled, for open_session and handshake_done to read. The
    // lookup is tied to lookup_, through which ended(), time_out() and cut_off() can abandon the
    // wait.
    auto route = co_await route_for_hello(
        {loop_, loop_.executor, peer_, resumed_}, std::move(hello),
        [this](const std::string& host, std::uint16_t login_port) {
            return resolve_host(loop_.shared.resolver, host, login_port, &lookup_);
        },
        failed_in_);
    handshaking_ = false;
    handshake_done(std::move(route));
}

void WtConnection::handshake_done(Result<Route> route) {
    // A timeout ends the steps by abandoning the lookup, so the error that comes back is only its
    // effect; client and log are told of the timeout instead.
    if (!route && timed_out()) route = timeout_error(*loop_.shared.policy, ending_, phase_);
    // The session ended or was stopped meanwhile: nobody is there for the reply.
    if (session_layer_ended_ || ending_ == Ending::stopped || phase_ >= Phase::closing) {
        // fail() keeps an outcome recorded earlier, so this message is used only where nothing has
        // been decided yet.
        fail(route ? Error("webtransport session ended during handshake") : std::move(route).error(), failed_in_);
        return end_when_settled();
    }
    if (!route) return fail_handshake(std::move(route).error(), failed_in_);
    // If the reply offers a resume token it is left in resume_token_, which later decides whether
    // open_session registers the session.
    auto reply = success_reply(loop_, *route, resume_token_);
    if (!reply) {
        // Counted here because decide(), unlike fail(), leaves the metric alone. The client reads
        // only "internal error"; the cause goes to the log.
        metrics_.handshake_failed(HandshakeStage::handshake);
        (void)h3_.write_hello_reply(as_bytes(failure_reply(Error("internal error"))));
        decide(std::move(reply).error());
        phase_ = Phase::closing;
        return begin_close(0, {});
    }
    if (auto written = h3_.write_hello_reply(as_bytes(*reply)); !written)
        return fail_handshake(std::move(written).error().context(fmt::format("[{}] send handshake reply", peer_)),
                              HandshakeStage::handshake, false);
    log_routing(peer_, *route);
    // The success reply is out by now, so a failure here cannot be told by a failure reply: the
    // client sees only the close.
    if (auto opened = open_session(std::move(*route)); !opened) {
        decide(std::move(opened));
        phase_ = Phase::closing;
        return begin_close(0, {});
    }
    relay();
}

// A resumed session takes over the kept descriptor instead of opening a socket. The order is open,
// replay, register, so a session that failed to open never gets a home.
Result<void> WtConnection::open_session(Route route) {
    session_ = std::make_unique<Session>(peer_, std::move(route), metrics_, loop_.buffers, loop_.executor);
    if (const auto& quota = loop_.shared.policy->datagram_quota; quota.any()) session_->limit(quota, loop_.clock);
    auto opened = resumed_ ? session_->adopt(resumed_->take_descriptor()) : session_->open();
    // What the server sent while the session was detached, in order, before anything new.
    if (opened && resumed_ && resumed_->held) {
        std::vector<std::uint8_t> frame;
        resumed_->held->take([&](std::uint16_t port, std::span<const std::uint8_t> payload) {
            // The frame is SEND_ROOM spare bytes, the port with its high byte first, then the
            // payload: port 19132 becomes 0x4a 0xbc. The span handed on starts after the spare
            // bytes. A frame that cannot be sent is dropped, as a datagram may be.
            frame.assign(webtransport::SEND_ROOM, 0);
            frame.push_back(static_cast<std::uint8_t>(port >> 8));
            frame.push_back(static_cast<std::uint8_t>(port & 0xff));
            frame.insert(frame.end(), payload.begin(), payload.end());
            (void)h3_.send_frame(std::span(frame).subspan(webtransport::SEND_ROOM));
        });
    }
    resumed_.reset();
    if (!opened) return opened;
    if (resume_token_) {
        // Registers this object as the holder. A home_ that is set is also what makes
        // leaves_session_kept able to say yes.
        home_ = register_session(loop_, *resume_token_, session_->route(), static_cast<SessionHolder&>(*this));
        resume_token_.reset();
    }
    return {};
}

void WtConnection::relay() {
    phase_ = Phase::relaying;
    since_ = loop_.connections.coarse_now();
    metrics_.wt_sessions_relaying.add();
    // One path from the client, one from the server; path_ended counts them down. Count, phase and
    // client side are all in place before attach(), so that a path ending during that call finds
    // them.
    paths_running_ = 2;
    client_side_.emplace(peer_, h3_, *session_, static_cast<RelayOwner&>(*this), loop_.buffers, metrics_);
    session_->attach(*client_side_);
}

void WtConnection::frame_in(std::span<const std::uint8_t> frame) {
    // Before the reply the client has no route to send on.
    if (client_side_) client_side_->frame_in(frame);
}

void WtConnection::writable() {
    if (client_side_) client_side_->writable();
}

// Moves the per-address count along with the client; nothing here refuses the new address, so a
// client already let in is not cut off for moving.
void WtConnection::path_changed(const SocketAddress& peer) {
    if (counted_as_) {
        const auto key = AddressKey::of(peer.ip());
        loop_.shared.per_address->move(*counted_as_, key);
        // Has to follow the move, as end_when_settled gives back whatever key stands here.
        counted_as_ = key;
    }
    log::Peer moved{peer.to_string()};
    QM_PEER_INFO(peer_, "client moved to {}", moved);
    // Assigned in place, after the line under the old name: the client side holds a reference to
    // peer_, so its later lines carry the new address.
    peer_ = std::move(moved);
}

void WtConnection::ended(const webtransport::SessionEnd& end) {
    session_layer_ended_ = true;
    // However the session ended, what waits for the client then is bounded.
    if (!closing_since_) closing_since_ = loop_.connections.coarse_now();
    using Cause = webtransport::SessionEnd::Cause;
    // The end a client can come back from: its connection lost, no close.
    client_lost_ = end.cause == Cause::connection_closed || end.cause == Cause::connect_stream_ended;
    Result<void> outcome = end.outcome;
    // Relaying, or relayed until a path ended: the path from the client ends; the session's own follows.
    if (client_side_) {
        // Ends the path from the client, whose report to path_ended then decides outcome and
        // keeping.
        client_side_->client_ended(std::move(outcome));
        return end_when_settled();
    }
    // Without a client side the failure depends on how far the client got. From closing on,
    // whoever set that phase has decided the end.
    switch (phase_) {
        case Phase::upgrading:
            fail(outcome ? Error("webtransport connection closed before its CONNECT") : std::move(outcome).error(),
                 HandshakeStage::upgrade);
            break;
        case Phase::handshaking:
            // Nobody wants the lookup's answer any more. If the coroutine is still running,
            // handshake_done records the outcome when it returns.
            lookup_.abandon();
            // The steps under way end on their own and say how.
            if (!handshaking_)
                fail(outcome ? Error("webtransport session closed before handshake")
                             : std::move(outcome).error().context("webtransport read during handshake"),
                     HandshakeStage::handshake);
            break;
        case Phase::relaying:
        case Phase::draining:
        case Phase::closing:
        case Phase::ended: break;
    }
    end_when_settled();
}

void WtConnection::gone() {
    quic_gone_ = true;
    // Stands in for an end the session layer never reported; without it end_when_settled would
    // wait for good.
    if (!session_layer_ended_)
        ended({webtransport::SessionEnd::Cause::connection_closed, 0, {}, Error("connection gone")});
    // If ended() has settled everything already, this only tries the deletion again, and deleting_
    // keeps that to one.
    end_when_settled();
}

void WtConnection::begin_close(std::uint32_t code, std::string_view reason) {
    // The first caller's code and reason win. ended() sets closing_since_ as well, so no close is
    // sent after the session layer's end.
    if (quic_gone_ || closing_since_) return;
    closing_since_ = loop_.connections.coarse_now();
    h3_.close(code, reason);
}

void WtConnection::heard_from_client() { since_ = loop_.connections.coarse_now(); }

// The first path to end decides the outcome, whether the session is kept, and the close; the
// second only completes the count.
void WtConnection::path_ended(const char* name, Result<void> outcome) {
    if (!winner_) {
        winner_ = name;
        decide(std::move(outcome));
        keep_session_ = leaves_session_kept();
        // Replaces what decide() has just stored, as the path's own outcome is merely the effect
        // of the takeover.
        if (handing_over_) outcome_ = Error("session taken over by a resuming connection");
        if (keep_session_)
            session_->pause();
        else
            session_->stop();
        phase_ = Phase::closing;
        // The server's side failed: the client is told nothing more will come.
        begin_close(ws::close_code::internal_error, {});
    }
    if (--paths_running_ != 0) return;
    QM_PEER_DEBUG(peer_, "{} half exited", winner_);
    metrics_.wt_sessions_relaying.sub();
    end_when_settled();
}

// A takeover keeps the session whatever else happened. Otherwise an idle timeout or a lost
// connection keeps it, while a close by the client, a failure on the server's side or a stop does
// not.
bool WtConnection::leaves_session_kept() const {
    if (!home_) return false;
    if (handing_over_) return true;
    return ending_ == Ending::idle_timeout || (ending_ == Ending::open && client_lost_);
}

void WtConnection::hand_over() {
    handing_over_ = true;
    // Ending already: the session goes to the taker as the end decides.
    if (winner_ || phase_ != Phase::relaying || ending_ != Ending::open) return;
    // Pausing lets the paths end; path_ended then sees handing_over_ and leaves the session kept.
    session_->pause();
    begin_close(ws::close_code::going_away, "session resumed elsewhere");
}

void WtConnection::decide(Result<void> outcome) {
    if (!outcome_) outcome_ = std::move(outcome);
}

void WtConnection::fail(Error error, HandshakeStage stage) {
    // Guards the metric as well as the outcome, so a connection is counted here once, under the
    // stage that failed first.
    if (outcome_) return;
    metrics_.handshake_failed(stage);
    outcome_ = std::move(error);
}

void WtConnection::fail_handshake(Error error, HandshakeStage stage, bool reply) {
    // Written before fail() moves the error away.
    if (reply) (void)h3_.write_hello_reply(as_bytes(failure_reply(error)));
    fail(std::move(error), stage);
    phase_ = Phase::closing;
    begin_close(0, {});
}

// Called after each event that may have been the last one awaited; while something still runs it
// returns, and a later event calls it again.
void WtConnection::end_when_settled() {
    if (phase_ == Phase::ended) return delete_when_gone();
    if (!session_layer_ended_ || handshaking_ || paths_running_ != 0) return;
    Result<void> outcome = outcome_ ? std::move(*outcome_) : Result<void>{};
    // Takes the place of what the paths recorded, since they saw only the close that the timeout
    // led to.
    if (ending_ == Ending::idle_timeout) outcome = timeout_error(*loop_.shared.policy, ending_, phase_);
    // Released before the closing line, so that whoever reads it finds the
    // session's descriptors gone and its place under the limits free.
    const bool keep = keep_session_ && session_ && home_;
    // A kept session goes on holding its place under the connection limit, which settle_session
    // receives below. The per-address place is given back in both cases.
    if (!keep) place_.release();
    if (counted_as_) loop_.shared.per_address->give_back(*std::exchange(counted_as_, std::nullopt));
    if (session_ && !keep) session_->stop();
    if (session_) session_->summarise_held_back();
    write_closing_line(outcome);
    if (home_) settle_session(loop_, peer_, std::move(home_), session_, keep, std::move(place_));
    delete_when_gone();
}

void WtConnection::delete_when_gone() {
    // The closing line may be written long before QUIC is done, so this is tried from both sides
    // and the later one posts the deletion.
    if (!owns_itself() || !quic_gone_ || deleting_) return;
    deleting_ = true;
    // Not from inside the session layer's call: it may not be destroyed under itself.
    asio::post(loop_.executor, [this] { delete this; });
}

void WtConnection::write_closing_line(const Result<void>& outcome) {
    if (phase_ == Phase::ended) return;
    // Marks the line as written: after cut_off() has logged, the normal settling finds this phase
    // and writes no second line.
    phase_ = Phase::ended;
    // As a WebSocket connection's line, with the transport named after it.
    if (ending_ == Ending::stopped)
        QM_PEER_INFO(peer_, "connection ended: {} (webtransport)", "going away");
    else if (outcome)
        QM_PEER_INFO(peer_, "connection closed (webtransport)");
    else
        QM_PEER_INFO(peer_, "connection ended: {} (webtransport)", log::untrusted(outcome.error()));
}

void WtConnection::stop() {
    // Decided already, or on its way out by itself.
    if (ending_ != Ending::open || phase_ >= Phase::closing) return;
    ending_ = Ending::stopped;
    if (!quic_gone_) h3_.go_away();
    if (session_) session_->stop();
    // While relaying, the phase is left for path_ended to change when the first path ends; earlier
    // phases have no path to do it.
    if (phase_ != Phase::relaying) phase_ = Phase::closing;
    begin_close(ws::close_code::going_away, "going away");
}

void WtConnection::cut_off() {
    // The wait for a host lookup is abandoned, so that the session ends and
    // its worker runs out of work.
    stop();
    lookup_.abandon();
    if (!quic_gone_) h3_.close_now();
    // stop() returns early for a connection already closing by itself, so ending_ can still be
    // open here.
    if (ending_ == Ending::open) ending_ = Ending::stopped;
    write_closing_line(Result<void>{});
}

void WtConnection::check_deadlines(Clock::time_point now) {
    // Stands before the check for a stop, so that a stopped connection's close is bounded too.
    // closed_now_ keeps it to one call.
    if (closing_since_ && !quic_gone_ && !closed_now_ && now - *closing_since_ >= CLOSE_BOUND) {
        closed_now_ = true;
        h3_.close_now();
    }
    if (ending_ == Ending::stopped) return;
    const ConnectionPolicy& policy = *loop_.shared.policy;
    switch (phase_) {
        case Phase::upgrading:
        case Phase::handshaking:
            // A timeout of zero turns the check off. since_ is still the time of accept, so
            // CONNECT, hello and lookup share one allowance.
            if (policy.handshake_timeout.count() != 0 && now - since_ >= policy.handshake_timeout)
                time_out(Ending::handshake_timeout);
            return;
        case Phase::relaying: {
            session_->sweep(now);
            // since_ lags the client by up to a sweep: never end or ping early.
            const auto silence = now - since_ - OpenConnections::SWEEP_PERIOD;
            // If the sweep period were 5 s and the timeout 60 s, the client would be ended once
            // since_ is 65 s old.
            if (policy.idle_timeout.count() != 0 && silence >= policy.idle_timeout)
                return time_out(Ending::idle_timeout);
            // The first ping needs a full interval of silence; pinged_ then spaces the next ones
            // while the silence lasts. No ping goes out once an end is decided.
            if (ending_ == Ending::open && policy.ping_interval.count() != 0 && silence >= policy.ping_interval &&
                now - pinged_ >= policy.ping_interval) {
                pinged_ = now;
                metrics_.pings_sent.add();
                h3_.ping();
            }
            return;
        }
        case Phase::draining:
        case Phase::closing:
        case Phase::ended: return;
    }
}

void WtConnection::time_out(Ending timeout) {
    if (ending_ != Ending::open) return;
    // Set first, because timeout_error reads it here, and leaves_session_kept when the paths end.
    ending_ = timeout;
    metrics_.timed_out(timeout == Ending::handshake_timeout ? TimeoutPhase::handshake : TimeoutPhase::idle);
    const Error error = timeout_error(*loop_.shared.policy, ending_, phase_);
    switch (phase_) {
        case Phase::upgrading:
            fail(error, HandshakeStage::upgrade);
            phase_ = Phase::closing;
            return begin_close(0, {});
        case Phase::handshaking:
            // The steps under way end now, and answer with the failure reply.
            if (handshaking_) return lookup_.abandon();
            return fail_handshake(error, HandshakeStage::handshake);
        case Phase::relaying:
            // With a token out, the session stays for its client to resume.
            if (home_)
                session_->pause();
            else
                session_->stop();
            return begin_close(ws::close_code::going_away, "idle timeout");
        case Phase::draining:
        case Phase::closing:
        case Phase::ended: return;
    }
}

}  // namespace qm
