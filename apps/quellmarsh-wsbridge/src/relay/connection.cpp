#include "relay/connection.hpp"

#include "base/fresh_socket.hpp"
#include "base/log.hpp"
#include "protocol/forwarded_for.hpp"
#include "protocol/handshake.hpp"
#include "relay/forward.hpp"
#include "relay/open_connections.hpp"
#include "relay/proxy_header_reader.hpp"
#include "websocket/upgrade.hpp"
#include "websocket/ws_frame.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <optional>
#include <utility>

namespace qm {

namespace {

// The closing line's reason for every connection a stop ended.
constexpr std::string_view GOING_AWAY = "going away";

std::string debug_bytes(std::span<const std::uint8_t> bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

// A control frame where the handshake was expected, as the closing line shows it.
std::string debug_text(const ws::Event& event) {
    switch (event.kind) {
        case ws::Event::Kind::ping: return "Ping(" + debug_bytes(event.payload) + ")";
        case ws::Event::Kind::pong: return "Pong(" + debug_bytes(event.payload) + ")";
        case ws::Event::Kind::close:
            if (event.code == ws::close_code::none) return "Close(None)";
            return fmt::format("Close(Some(CloseFrame {{ code: {}, reason: \"{}\" }}))", event.code,
                               std::string_view(reinterpret_cast<const char*>(event.payload.data()),
                                                event.payload.size()));
        default: return "Unknown";
    }
}

std::string debug_text(const Result<void>& outcome) {
    return outcome ? "Ok(())" : "Err(" + log::escaped_chain(outcome.error()) + ")";
}

Awaitable<error_code> send_message(ClientStream& client, std::uint8_t opcode, std::string_view payload) {
    if (auto ec = client.output.write_frame(opcode, payload)) co_return ec;
    co_return co_await client.output.drain();
}

// The failure reply and the close, then the end: nothing waits for the client.
void send_failure_reply(ClientStream& client, const std::string& failure_text) {
    // The outcome is deliberately ignored: a client that has gone still ends
    // with its handshake error, not with a send error.
    (void)client.output.write_frame(ws::opcode::text, to_json(ServerHello::err(failure_text)));
    close_client(client, client.close_status);
}

// The first message, read and checked as far as it can be without waiting:
// the hello it holds, or the error that ends the handshake.
Result<ClientHello> take_first_message(ClientStream& client, const ws::Event& event) {
    switch (event.kind) {
        case ws::Event::Kind::text: {
            auto hello = read_client_hello(
                std::string_view(reinterpret_cast<const char*>(event.payload.data()), event.payload.size()));
            if (!hello) return std::move(hello).error().context("parse handshake JSON");
            return hello;
        }
        case ws::Event::Kind::binary: return Error("first ws frame must be a text JSON handshake, got binary");
        case ws::Event::Kind::ping:
            (void)client.output.write_frame(ws::opcode::pong, event.payload);
            return Error("unexpected ws frame during handshake: " + debug_text(event));
        case ws::Event::Kind::pong:
        case ws::Event::Kind::close: return Error("unexpected ws frame during handshake: " + debug_text(event));
        case ws::Event::Kind::fail:
            client.close_status = event.code;
            return Error(std::string(event.error)).context("ws read during handshake");
        case ws::Event::Kind::need_more: break;
    }
    return Error("no message");
}

// The closing line of a client that left while its host was looked up.
Error client_left(const error_code& ec) {
    if (ec == asio::error::eof) return Error("ws closed during host lookup");
    return to_error(ec).context("ws read during host lookup");
}

std::optional<Error> destination_refusal(const DestinationPolicy& policy, const Route& route) {
    const auto ip = route.server_ip;
    if (policy.allows(address_bytes(ip), route.login_port, route.world_port)) return std::nullopt;
    return Error(fmt::format("destination not allowed: {} (login {}, world {})", ip.to_string(), route.login_port,
                             route.world_port));
}

}  // namespace

Connection::Connection(TcpSocket socket, const tcp::endpoint& peer, LoopData& loop,
                       std::shared_ptr<const TlsServerContext> tls)
    : loop_(loop),
      peer_{endpoint_text(peer)},
      client_ip_(peer.address()),
      tls_(std::move(tls)),
      client_(std::move(socket), loop.buffers, loop.shared.input_budget.get()),
      udp_(client_.socket.get_executor()),
      since_(loop.clock.now()),
      halves_done_(client_.socket.get_executor()) {
    loop_.metrics.connections_total.add();
    loop_.metrics.connections_open.add();
    loop_.connections.add(*this);
}

Connection::~Connection() {
    loop_.metrics.connections_open.sub();
    // Last: the stop that waits for the final one to go may end the process.
    loop_.connections.remove(*this);
}

Awaitable<Result<void>> Connection::run() {
    // Under a per-address limit the accepted line waits for the client's
    // place: a flood of refusals may take it along with the closing line.
    if (!loop_.shared.per_address) announce();
    // Reads and writes are tried at once and only wait when the socket says
    // so. The bridge's own accept made it non-blocking already.
    error_code ignored;
    if (!client_.socket.non_blocking()) client_.socket.non_blocking(true, ignored);
    auto outcome = co_await establish();
    if (outcome) outcome = open_udp_socket();
    if (outcome) outcome = co_await relay();
    if (timed_out_ == Timeout::idle) outcome = timeout_error();
    phase_ = Phase::ended;
    // Released before the closing line, so that whoever reads it finds the
    // connection's descriptors gone and its place under the limit free.
    if (loop_.shared.limit) loop_.shared.limit->give_back();
    if (counted_as_) loop_.shared.per_address->give_back(*counted_as_);
    client_.socket.close(ignored);
    udp_.close(ignored);
    loop_.accept_pause->connection_ended();
    summarise_drop_warnings(peer_, drop_warnings_.take_held_back());
    if (loop_.shared.per_address)
        log_due_refusal_summaries(*loop_.shared.address_refusals, loop_.shared.per_address->limit());
    write_closing_line(outcome);
    co_return outcome;
}

Awaitable<Result<void>> Connection::establish() {
    std::string head;
    if (loop_.shared.policy->proxy_protocol)
        if (auto taken = co_await take_proxy_header(); !taken)
            co_return failed_before_upgrade(std::move(taken).error(), "proxy protocol");
    // Unless a trusted proxy is to name the client in its request, the
    // client is known now, and one over its limit is not even read (nor
    // given a TLS handshake).
    const auto& trusted = loop_.shared.policy->trusted_proxies;
    const bool proxy_names_client = !trusted.empty() && trusted.contains(address_bytes(client_ip_));
    if (!proxy_names_client)
        if (auto refused = take_address_place()) co_return std::move(*refused);
    if (tls_)
        if (auto secured = co_await secure(); !secured)
            co_return failed_before_upgrade(std::move(secured).error(), "tls handshake");
    auto request = co_await read_upgrade_request(client_.io(), head);
    if (!request) {
        count_failure(HandshakeStage::upgrade, head.empty() && (!client_.tls || client_.tls->received_nothing()));
        co_return failed_before_upgrade(std::move(request).error(), "websocket handshake");
    }
    if (proxy_names_client) {
        const auto named = name_client(*request);
        if (auto refused = take_address_place()) co_return std::move(*refused);
        if (!named) QM_PEER_DEBUG(peer_, "the proxy stays the peer: {}", log::untrusted(named.error()));
    }
    if (auto upgraded = co_await upgrade(*request); !upgraded)
        co_return failed_before_upgrade(std::move(upgraded).error(), "websocket handshake");
    phase_ = Phase::handshaking;
    co_return co_await handshake();
}

void Connection::count_failure(HandshakeStage stage, bool nothing_came) {
    // A stream its client ended before saying anything is a port check (a
    // balancer's, a container runtime's): it failed nothing. After a PROXY
    // header too, which a balancer's own check may send alone.
    if (nothing_came && timed_out_ == Timeout::none && !stopped_) {
        closed_before_request_ = true;
        loop_.metrics.closed_before_request.add();
        return;
    }
    loop_.metrics.handshake_failed(stage);
}

Error Connection::failed_before_upgrade(Error error, std::string_view step) const {
    if (timed_out_ != Timeout::none) error = timeout_error();
    return std::move(error).context(fmt::format("[{}] {}", peer_, step));
}

Awaitable<Result<void>> Connection::secure() {
    auto session = TlsSession::start(tls_->native(), client_.socket);
    if (!session) {
        loop_.metrics.handshake_failed(HandshakeStage::tls);
        co_return Error("out of memory");
    }
    client_.use_tls(std::move(session));
    if (auto ec = co_await complete_handshake(client_.socket, *client_.tls)) {
        count_failure(HandshakeStage::tls, client_.tls->received_nothing());
        if (ec == asio::error::eof) co_return Error("end of stream");
        co_return to_error(ec);
    }
    co_return Result<void>{};
}

Awaitable<Result<void>> Connection::take_proxy_header() {
    bool nothing_came = false;
    auto header = co_await read_proxy_header(client_.socket, client_.buffers.tcp, nothing_came);
    if (!header) {
        count_failure(HandshakeStage::upgrade, nothing_came);
        co_return std::move(header).error();
    }
    // A balancer's own health check (LOCAL, UNKNOWN) keeps its own address.
    if (header->kind == ProxyHeader::Kind::proxied) {
        rename({header->source.to_string()});
        client_ip_ = to_address(header->source);
    }
    co_return Result<void>{};
}

Result<void> Connection::name_client(const UpgradeRequest& request) {
    const auto& trusted = loop_.shared.policy->trusted_proxies;
    auto client = forwarded_client(request.x_forwarded_for, request.forwarded,
                                   [&](const SocketAddress& address) { return trusted.contains(address); });
    if (!client) return std::move(client).error();
    client_ip_ = to_address(client->address);
    // The headers carry no port worth believing: the proxy's address stays beside it.
    rename({peer_.address, client_ip_.to_string()});
    return {};
}

void Connection::rename(log::Peer peer) {
    if (!announced_ && tcp_peer_.address.empty()) tcp_peer_ = std::move(peer_);
    peer_ = std::move(peer);
}

std::optional<Error> Connection::take_address_place() {
    const auto& limit = loop_.shared.per_address;
    if (!limit) return std::nullopt;
    const auto key = AddressKey::of(address_bytes(client_ip_));
    if (limit->try_take(key)) {
        counted_as_ = key;
        announce();
        return std::nullopt;
    }
    loop_.metrics.refused_per_address.add();
    lines_held_back_ = true;
    if (log::enabled(log::Level::info)) {
        loop_.shared.address_refusals->refuse(
            key, AddressRefusals::Clock::now(), [this] { lines_held_back_ = false; },
            [&](const AddressKey* of, std::uint64_t held_back) { log_refusal_summary(of, held_back, limit->limit()); });
    }
    announce();
    return Error(fmt::format("too many connections from {} (limit {})", key.to_string(), limit->limit()));
}

void Connection::announce() {
    if (announced_ || lines_held_back_) return;
    announced_ = true;
    QM_PEER_INFO(tcp_peer_.address.empty() ? peer_ : tcp_peer_, "accepted; upgrading to ws");
    (void)std::exchange(tcp_peer_, log::Peer{});  // its memory goes with it
}

// The 101, once the request passes the origin policy.
Awaitable<Result<void>> Connection::upgrade(const UpgradeRequest& request) {
    if (request.origin && !loop_.shared.policy->origins.allows(*request.origin)) {
        loop_.metrics.handshake_failed(HandshakeStage::policy);
        co_return Error(fmt::format("origin not allowed: {}", *request.origin));
    }
    auto accepted = co_await accept_upgrade(client_.io(), request);
    if (!accepted) loop_.metrics.handshake_failed(HandshakeStage::upgrade);
    co_return accepted;
}

Awaitable<Result<void>> Connection::handshake() {
    auto route = co_await read_route();
    auto stage = HandshakeStage::handshake;
    if (route)
        if (auto refusal = destination_refusal(loop_.shared.policy->destinations, *route)) {
            route = std::move(*refusal);
            stage = HandshakeStage::policy;
        }
    if (!route && timed_out_ != Timeout::none) route = timeout_error();
    if (!route) {
        loop_.metrics.handshake_failed(stage);
        // The client gets its own text back as it sent it; only the log escapes it.
        send_failure_reply(client_, route.error().one_line());
        co_return std::move(route).error();
    }

    const std::string reply = to_json(ServerHello::ok(route->server_ip.to_string(), route->login_port, route->world_port));
    if (auto ec = co_await send_message(client_, ws::opcode::text, reply)) {
        loop_.metrics.handshake_failed(HandshakeStage::handshake);
        if (timed_out_ != Timeout::none) co_return timeout_error();
        co_return to_error(ec).context(fmt::format("[{}] send handshake reply", peer_));
    }
    QM_PEER_INFO(peer_, "routing to {} ({}:{} login, :{} world)", log::untrusted(route->host),
            route->server_ip.to_string(), route->login_port, route->world_port);
    route_ = std::move(*route);
    co_return Result<void>{};
}

Awaitable<Result<Route>> Connection::read_route() {
    auto hello = co_await read_hello();
    if (!hello) co_return std::move(hello).error();
    auto ports = validate_hello(*hello, loop_.shared.policy->default_world_port_offset);
    if (!ports) co_return std::move(ports).error();
    auto server_ip = co_await find_server(hello->host, ports->login_port);
    if (!server_ip) co_return std::move(server_ip).error();
    co_return Route{std::move(hello->host), ports->login_port, ports->world_port, *server_ip};
}

// The watch's handler may run after the lookup has ended and the connection
// has gone (a wait on a socket that is closed or cancelled completes later),
// so it touches the connection only while the lookup is pending.
struct Connection::ClientWatch {
    bool on = true;      // the lookup is pending: the connection is there
    bool armed = false;  // a wait on the client's stream is pending
};

Awaitable<Result<asio::ip::address>> Connection::find_server(const std::string& host, std::uint16_t login_port) {
    // No lookup, so nothing to watch: not one system call more.
    if (auto literal = literal_address(host, login_port)) co_return *literal;
    // Bytes that came behind the hello say the client is still there, and
    // watching would tell no more; otherwise it is watched, unless it has
    // gone already (maybe while its hello was read), when no lookup starts.
    std::shared_ptr<ClientWatch> watch;
    if (client_.carry.empty()) {
        const auto seen = peek_client(client_);
        if (seen && seen != asio::error::would_block) co_return client_left(seen);
        if (seen) {
            watch = std::make_shared<ClientWatch>();
            watch_client(watch);
        }
    }
    auto found = co_await resolve_host(loop_.shared.resolver, host, login_port, &lookup_);
    if (watch) {
        watch->on = false;
        // Nothing else waits on the stream during the handshake.
        error_code ignored;
        if (watch->armed) client_.socket.cancel(ignored);
    }
    co_return found;
}

void Connection::watch_client(const std::shared_ptr<ClientWatch>& watch) {
    watch->armed = true;
    client_.socket.async_wait(client_.io().wait_for_read(), [this, watch](const error_code& ec) {
        watch->armed = false;
        if (watch->on) on_client_during_lookup(ec, watch);
    });
}

// A client that ends its stream, or whose stream fails, has left: its wait
// is abandoned (the lookup goes on for whoever else waits for the name). One
// that sends more is still there and is watched no longer; what it sent
// waits for the relay.
void Connection::on_client_during_lookup(error_code ec, const std::shared_ptr<ClientWatch>& watch) {
    // A stop or a deadline closed or cancelled the stream: not the client's doing.
    if (ec == asio::error::operation_aborted || !client_.socket.is_open()) return;
    if (!ec) ec = peek_client(client_);
    if (ec == asio::error::would_block) return watch_client(watch);
    if (ec) lookup_.abandon(client_left(ec));
}

Awaitable<Result<ClientHello>> Connection::read_hello() {
    for (;;) {
        auto read = co_await read_client();
        if (read.ec == asio::error::eof) co_return Error("ws closed before handshake");
        if (read.ec) co_return to_error(read.ec).context("ws read during handshake");
        auto input = read.bytes;
        for (;;) {
            const auto event = client_.reader.next(input);
            if (event.kind == ws::Event::Kind::need_more) break;
            // Control frames amid the hello's fragments are part of its
            // stream; before its first one, they are not what was expected.
            if (!client_.reader.at_rest() && event.kind == ws::Event::Kind::pong) continue;
            if (!client_.reader.at_rest() && event.kind == ws::Event::Kind::ping) {
                (void)client_.output.write_frame(ws::opcode::pong, event.payload);
                continue;
            }
            // What came behind the first message waits for the relay.
            if (!input.empty()) client_.carry.assign(input.begin(), input.end());
            co_return take_first_message(client_, event);
        }
        // Pongs the client has not taken yet: read on only once they are out.
        if (client_.output.pending())
            if (auto ec = co_await client_.output.drain()) co_return to_error(ec).context("ws send during handshake");
    }
}

Awaitable<ClientRead> Connection::read_client() {
    // After a read that would block, TLS may still hold part of a record:
    // only the socket can bring the rest.
    for (bool wait = must_wait(client_);; wait = true) {
        if (wait) {
            auto [wait_ec] = co_await client_.socket.async_wait(client_.io().wait_for_read(), use_tuple);
            if (wait_ec) co_return ClientRead{wait_ec, {}, {}};
        }
        auto read = take_client_bytes(client_);
        if (read.ec != asio::error::would_block) co_return read;
    }
}

// The connection's UDP socket, in the server's own family: an IPv4 socket
// cannot reach an IPv6 server.
Result<void> Connection::open_udp_socket() {
    const auto family = route_.server_ip.is_v6() ? udp::v6() : udp::v4();
    error_code bind_ec = open_fresh(udp_, family);
    if (!bind_ec) udp_.bind(udp::endpoint(family, 0), bind_ec);
    if (bind_ec) return to_error(bind_ec).context(fmt::format("[{}] bind ephemeral udp socket", peer_));
    QM_PEER_INFO(peer_, "udp socket bound to {}", [&] {
        error_code local_ec;
        const auto local = udp_.local_endpoint(local_ec);
        return local_ec ? std::string("None") : "Some(" + endpoint_text(local) + ")";
    }());
    phase_ = Phase::relaying;
    since_ = loop_.connections.coarse_now();
    // A client that stops acknowledging what it is sent goes as soon as a
    // silent one: the kernel gives up on it after about the same time, just
    // after the sweep would have, so that a silent client still ends as idle.
    if (const auto idle = loop_.shared.policy->idle_timeout; idle.count() != 0) {
        const auto limit =
            std::chrono::duration_cast<std::chrono::milliseconds>(idle + 4 * OpenConnections::SWEEP_PERIOD);
        const auto limit_ms = static_cast<unsigned>(limit.count());
        ::setsockopt(client_.socket.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &limit_ms, sizeof limit_ms);
    }
    return {};
}

// The two halves run side by side on the connection's thread. The first to
// finish decides the outcome and stops the other by closing both sockets;
// the connection then waits for it, since both halves use the stream and the
// socket. Closing, not cancelling: a cancel reaches only the operation
// pending at that moment, and the other half may be between two of them
// (its receive already completed, its handler queued), so it would go on to
// wait on the next one for ever.
Awaitable<Result<void>> Connection::relay() {
    loop_.metrics.connections_relaying.add();
    halves_running_ = 2;
    halves_done_.expires_at(asio::steady_timer::time_point::max());
    wait_for_datagrams();
    finish_half("ws→udp", co_await forward_ws_to_udp());
    while (halves_running_ > 0) co_await halves_done_.async_wait(use_tuple);
    QM_PEER_DEBUG(peer_, "{} half exited: {}", winner_, debug_text(outcome_));
    loop_.metrics.connections_relaying.sub();
    if (phase_ == Phase::draining) {
        // Ended early by closing the stream when the grace period is over.
        (void)co_await client_.output.drain();
        close_now(client_);
    }
    co_return std::move(outcome_);
}

void Connection::finish_half(const char* name, Result<void> outcome) {
    if (!winner_) {
        winner_ = name;
        outcome_ = std::move(outcome);
        error_code ignored;
        udp_.close(ignored);
        client_.output.try_flush();
        if (phase_ != Phase::draining) close_now(client_);
    }
    if (--halves_running_ == 0) halves_done_.cancel();
}

// Client to game server. Completes with success when the client closes or
// its stream ends.
Awaitable<Result<void>> Connection::forward_ws_to_udp() {
    const RelayPath path{peer_, client_, udp_, route_, loop_.metrics, drop_warnings_};
    accept_datagram_frames_only(client_.reader);
    for (;;) {
        auto read = co_await read_client();
        if (read.ec == asio::error::eof) co_return Result<void>{};
        if (read.ec) co_return to_error(read.ec).context(fmt::format("[{}] ws read", peer_));
        since_ = loop_.connections.coarse_now();
        if (auto outcome = co_await relay_client_frames(path, read)) co_return std::move(*outcome);
        read = {};
        // Pongs the client has not taken yet: read on only once they are out.
        if (client_.output.pending())
            if (auto ec = co_await client_.output.drain())
                co_return to_error(ec).context(fmt::format("[{}] ws read", peer_));
    }
}

void Connection::wait_for_datagrams() {
    udp_.async_wait(udp::socket::wait_read, [this](const error_code& ec) { on_datagrams(ec); });
}

// A client that does not read holds up the datagrams, not our memory: they
// wait in the socket's buffer, and the kernel drops the rest.
void Connection::wait_for_client() {
    client_.socket.async_wait(tcp::socket::wait_write, [this](const error_code& ec) { on_client_writable(ec); });
}

void Connection::on_datagrams(const error_code& ec) {
    if (ec) return finish_half("udp→ws", to_error(ec).context(fmt::format("[{}] udp recv_from", peer_)));
    if (auto failure = relay_datagrams({peer_, client_, udp_, route_, loop_.metrics, drop_warnings_}))
        return finish_half("udp→ws", std::move(*failure));
    if (client_.output.pending()) return wait_for_client();
    wait_for_datagrams();
}

void Connection::on_client_writable(const error_code& ec) {
    auto flush_ec = ec ? ec : client_.output.flush();
    if (flush_ec) return finish_half("udp→ws", to_error(flush_ec).context(fmt::format("[{}] ws send", peer_)));
    if (client_.output.pending()) return wait_for_client();
    wait_for_datagrams();
}

void Connection::stop() {
    // A closed stream: the connection is already on its way out by itself.
    if (stopped_ || phase_ == Phase::ended || !client_.socket.is_open()) return;
    stopped_ = true;
    error_code ignored;
    udp_.close(ignored);
    // Either way the waits of whatever step the connection is in complete
    // with an error, and the connection ends.
    if (phase_ == Phase::upgrading) return close_now(client_);
    send_close(client_, ws::close_code::going_away);
    if (phase_ != Phase::relaying || !client_.output.pending()) return close_now(client_);
    // Relaying, with datagrams the client has not read yet: they and the
    // close behind them go out as the client reads, within the grace period.
    // Reading stops now, which ends the half that reads.
    phase_ = Phase::draining;
    client_.socket.shutdown(tcp::socket::shutdown_receive, ignored);
}

void Connection::cut_off() {
    // A host lookup cannot be interrupted, but the wait for it is abandoned,
    // so that the connection ends and its worker runs out of work; its
    // streams are closed already, or closed now if output still drains.
    stop();
    if (phase_ == Phase::draining) close_now(client_);
    lookup_.abandon();
    stopped_ = true;
    write_closing_line(Result<void>{});
}

void Connection::check_deadlines(Clock::time_point now) {
    if (stopped_) return;
    const ConnectionPolicy& policy = *loop_.shared.policy;
    switch (phase_) {
        case Phase::upgrading:
        case Phase::handshaking:
            if (policy.handshake_timeout.count() != 0 && now - since_ >= policy.handshake_timeout)
                time_out(Timeout::handshake);
            return;
        case Phase::relaying: {
            if (drop_warnings_.holds_back()) summarise_drop_warnings(peer_, drop_warnings_.due_summary(now));
            // since_ lags the client by up to a sweep: never end or ping early.
            const auto silence = now - since_ - OpenConnections::SWEEP_PERIOD;
            if (policy.idle_timeout.count() != 0 && silence >= policy.idle_timeout) return time_out(Timeout::idle);
            if (timed_out_ == Timeout::none && policy.ping_interval.count() != 0 && silence >= policy.ping_interval &&
                now - pinged_ >= policy.ping_interval) {
                pinged_ = now;
                loop_.metrics.pings_sent.add();
                (void)client_.output.write_frame(ws::opcode::ping, std::span<const std::uint8_t>{});
            }
            return;
        }
        case Phase::draining:
        case Phase::ended: return;
    }
}

// Again at every sweep until the connection has ended: a wait that began
// just after one was cancelled is cancelled too.
void Connection::time_out(Timeout timeout) {
    if (timed_out_ == Timeout::none) {
        timed_out_ = timeout;
        loop_.metrics.timed_out(timeout == Timeout::handshake ? TimeoutPhase::handshake : TimeoutPhase::idle);
    }
    error_code ignored;
    switch (phase_) {
        case Phase::upgrading:
            // No response bytes: the request being read fails.
            close_now(client_);
            return;
        case Phase::handshaking:
            // Whatever the handshake waits for ends now, and it answers with the failure reply.
            lookup_.abandon();
            client_.socket.cancel(ignored);
            return;
        case Phase::relaying:
            udp_.close(ignored);
            send_close(client_, ws::close_code::going_away, "idle timeout");
            close_now(client_);
            return;
        case Phase::draining:
        case Phase::ended: return;
    }
}

Error Connection::timeout_error() const {
    const ConnectionPolicy& policy = *loop_.shared.policy;
    if (timed_out_ == Timeout::idle)
        return Error(fmt::format("no data from the client for {} s", policy.idle_timeout.count()));
    if (phase_ == Phase::upgrading)
        return Error(fmt::format("timed out after {} s", policy.handshake_timeout.count()));
    return Error(fmt::format("handshake timed out after {} s", policy.handshake_timeout.count()));
}

void Connection::write_closing_line(const Result<void>& outcome) {
    if (line_written_) return;
    line_written_ = true;
    announce();
    if (lines_held_back_) return;
    if (stopped_)
        QM_PEER_INFO(peer_, "connection ended: {}", GOING_AWAY);
    else if (outcome)
        QM_PEER_INFO(peer_, "connection closed");
    else if (closed_before_request_)
        QM_PEER_DEBUG(peer_, "connection ended: {}", log::untrusted(outcome.error()));
    else
        QM_PEER_INFO(peer_, "connection ended: {}", log::untrusted(outcome.error()));
}

void spawn_connection(TcpSocket socket, const tcp::endpoint& peer, LoopData& loop,
                      std::shared_ptr<const TlsServerContext> tls) {
    auto executor = socket.get_executor();
    // Made on the worker's own thread, at once when called there: it joins
    // that worker's open connections and counters, which only that thread touches.
    asio::dispatch(executor, [executor, socket = std::move(socket), peer, &loop, tls = std::move(tls)]() mutable {
        auto connection = std::make_unique<Connection>(std::move(socket), peer, loop, std::move(tls));
        Connection& running = *connection;
        // The completion handler owns the connection, so that it outlives run().
        asio::co_spawn(executor, running.run(), [owned = std::move(connection)](std::exception_ptr, Result<void>) {});
    });
}

}  // namespace qm
