#include "relay/connection.hpp"

#include "relay/forward.hpp"
#include "metrics/worker_metrics.hpp"
#include "relay/open_connections.hpp"
#include "protocol/handshake.hpp"
#include "base/log.hpp"
#include "websocket/ws_frame.hpp"
#include "websocket/upgrade.hpp"

#include <array>
#include <optional>

namespace qm {

namespace {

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

Awaitable<Result<ClientHello>> read_first_message(ClientStream& client) {
    for (;;) {
        if (must_wait(client)) {
            auto [wait_ec] = co_await client.socket.async_wait(tcp::socket::wait_read, use_tuple);
            if (wait_ec) co_return to_error(wait_ec).context("ws read during handshake");
        }
        auto read = take_client_bytes(client);
        if (read.ec == asio::error::would_block) continue;
        if (read.ec == asio::error::eof) co_return Error("ws closed before handshake");
        if (read.ec) co_return to_error(read.ec).context("ws read during handshake");
        auto input = read.bytes;
        const auto event = client.reader.next(input);
        if (event.kind == ws::Event::Kind::need_more) continue;
        // What came behind the first message waits for the relay.
        if (!input.empty()) client.carry.assign(input.begin(), input.end());
        co_return take_first_message(client, event);
    }
}

Awaitable<Result<Route>> read_handshake(ClientStream& client, const SharedState& shared) {
    auto hello = co_await read_first_message(client);
    if (!hello) co_return std::move(hello).error();
    auto ports = validate_hello(*hello, shared.policy->default_world_port_offset);
    if (!ports) co_return std::move(ports).error();

    auto server_ip = co_await resolve_host(shared.resolver, hello->host, ports->login_port);
    if (!server_ip) co_return std::move(server_ip).error();
    co_return Route{std::move(hello->host), ports->login_port, ports->world_port, *server_ip};
}

std::string debug_text(const Result<void>& outcome) {
    return outcome ? "Ok(())" : "Err(" + outcome.error().one_line() + ")";
}

// The two forwarding halves run side by side on the connection's thread. The
// first to finish decides the outcome and stops the other by closing both
// sockets; the connection then waits for it, since both halves use the
// stream and the socket that the connection owns. Closing, not cancelling:
// a cancel reaches only the operation pending at that moment, and the other
// half may be between two of them (its receive already completed, its
// handler queued), so it would go on to wait on the next one for ever.
class HalfRace {
public:
    HalfRace(ClientStream& client, UdpSocket& udp)
        : client_(client), udp_(udp), all_done_(client.socket.get_executor()) {
        all_done_.expires_at(asio::steady_timer::time_point::max());
    }

    void finish(const char* name, Result<void> outcome) {
        if (!winner_) {
            winner_ = name;
            outcome_ = std::move(outcome);
            error_code ignored;
            udp_.close(ignored);
            client_.output.try_flush();
            if (!client_.draining) close_now(client_.socket);
        }
        if (--running_ == 0) all_done_.cancel();
    }

    Awaitable<void> all_finished() {
        while (running_ > 0) co_await all_done_.async_wait(use_tuple);
    }

    const char* winner() const { return winner_; }
    Result<void>& outcome() { return outcome_; }

private:
    ClientStream& client_;
    UdpSocket& udp_;
    asio::steady_timer all_done_;
    int running_ = 2;
    const char* winner_ = nullptr;
    Result<void> outcome_;
};

std::optional<Error> destination_refusal(const DestinationPolicy& policy, const Route& route) {
    const auto ip = route.server_ip;
    const bool allowed = ip.is_v4() ? policy.allows(ip.to_v4().to_bytes(), route.login_port, route.world_port)
                                    : policy.allows(ip.to_v6().to_bytes(), route.login_port, route.world_port);
    if (allowed) return std::nullopt;
    return Error(fmt::format("destination not allowed: {} (login {}, world {})", ip.to_string(), route.login_port,
                             route.world_port));
}

// The 101, once the request passes the upgrade rules and the origin policy.
Awaitable<Result<void>> upgrade(TcpSocket& socket, const OriginPolicy& origins, ConnectionCounters& metrics) {
    std::string head;
    auto request = co_await read_upgrade_request(socket, head);
    if (!request) {
        metrics.handshake_failed(HandshakeStage::upgrade);
        co_return std::move(request).error();
    }
    if (request->origin && !origins.allows(*request->origin)) {
        metrics.handshake_failed(HandshakeStage::policy);
        co_return Error(fmt::format("origin not allowed: {}", *request->origin));
    }
    auto accepted = co_await accept_upgrade(socket, *request);
    if (!accepted) metrics.handshake_failed(HandshakeStage::upgrade);
    co_return accepted;
}

// Upgrade, handshake and reply. A frame of its own: what this stage needs is
// released before the connection settles down to relay.
Awaitable<Result<Route>> establish(ClientStream& client, const std::string& peer, const SharedState& shared,
                                   ConnectionCounters& metrics, StopTarget& stop_target) {
    const ConnectionPolicy& policy = *shared.policy;
    if (auto upgraded = co_await upgrade(client.socket, policy.origins, metrics); !upgraded)
        co_return std::move(upgraded).error().context(fmt::format("[{}] websocket handshake", peer));
    stop_target.upgraded();

    auto route = co_await read_handshake(client, shared);
    auto stage = HandshakeStage::handshake;
    if (route)
        if (auto refusal = destination_refusal(policy.destinations, *route)) {
            route = std::move(*refusal);
            stage = HandshakeStage::policy;
        }
    if (!route) {
        metrics.handshake_failed(stage);
        send_failure_reply(client, route.error().one_line());
        co_return std::move(route).error();
    }

    const std::string reply = to_json(ServerHello::ok(route->server_ip.to_string(), route->login_port, route->world_port));
    if (auto ec = co_await send_message(client, ws::opcode::text, reply)) {
        metrics.handshake_failed(HandshakeStage::handshake);
        co_return to_error(ec).context(fmt::format("[{}] send handshake reply", peer));
    }
    QM_INFO("[{}] routing to {} ({}:{} login, :{} world)", peer, route->host, route->server_ip.to_string(),
            route->login_port, route->world_port);
    co_return route;
}

// The connection's UDP socket, in the server's own family: an IPv4 socket
// cannot reach an IPv6 server.
Result<UdpSocket> open_udp_socket(const Executor& executor, const Route& route, const std::string& peer) {
    const auto family = route.server_ip.is_v6() ? udp::v6() : udp::v4();
    UdpSocket socket(executor);
    error_code bind_ec;
    socket.open(family, bind_ec);
    if (!bind_ec) socket.bind(udp::endpoint(family, 0), bind_ec);
    if (bind_ec) return to_error(bind_ec).context(fmt::format("[{}] bind ephemeral udp socket", peer));
    QM_INFO("[{}] udp socket bound to {}", peer, [&] {
        error_code local_ec;
        const auto local = socket.local_endpoint(local_ec);
        return local_ec ? std::string("None") : "Some(" + endpoint_text(local) + ")";
    }());
    return socket;
}

// The two forwarding halves until the first ends. Kept lean: this frame and
// the halves' are what an idle connection holds.
Awaitable<Result<void>> relay(ClientStream& client, const std::string& peer, const Route& route, UdpSocket& udp,
                              ConnectionCounters& metrics) {
    HalfRace race(client, udp);
    UdpToWs udp_to_ws(peer, client, udp, route, metrics,
                      [&race](Result<void> outcome) { race.finish("udp→ws", std::move(outcome)); });
    udp_to_ws.start();
    race.finish("ws→udp", co_await forward_ws_to_udp(peer, client, udp, route, metrics));
    co_await race.all_finished();
    QM_DEBUG("[{}] {} half exited: {}", peer, race.winner(), debug_text(race.outcome()));
    co_return std::move(race.outcome());
}

}  // namespace

Awaitable<Result<void>> handle_connection(TcpSocket socket, const std::string& peer, SharedState shared,
                                          OpenConnection* open) {
    QM_INFO("[{}] accepted; upgrading to ws", peer);
    ClientStream client(std::move(socket), shared.input_budget.get());
    StopTarget stop_target(open, client);
    // Reads and writes are tried at once and only wait when the socket says so.
    error_code ignored;
    client.socket.non_blocking(true, ignored);
    auto& metrics = worker_metrics(client.socket.get_executor().context());
    auto route = co_await establish(client, peer, shared, metrics, stop_target);
    if (!route) co_return std::move(route).error();
    auto udp = open_udp_socket(client.socket.get_executor(), *route, peer);
    if (!udp) co_return std::move(udp).error();
    stop_target.relaying(*udp);
    metrics.connections_relaying.add();
    auto outcome = co_await relay(client, peer, *route, *udp, metrics);
    metrics.connections_relaying.sub();
    if (client.draining) {
        // Ended early by closing the stream when the grace period is over.
        (void)co_await client.output.drain();
        close_now(client.socket);
    }
    co_return outcome;
}

Awaitable<void> connection_task(TcpSocket socket, tcp::endpoint peer_endpoint, SharedState shared) {
    auto& metrics = worker_metrics(socket.get_executor().context());
    metrics.connections_total.add();
    metrics.connections_open.add();
    const std::string peer = endpoint_text(peer_endpoint);
    OpenConnection open(socket.get_executor(), peer);
    open.end(co_await handle_connection(std::move(socket), peer, std::move(shared), &open));
    metrics.connections_open.sub();
}

}  // namespace qm
