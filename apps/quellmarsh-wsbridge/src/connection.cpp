#include "connection.hpp"

#include "forward.hpp"
#include "handshake.hpp"
#include "log.hpp"
#include "ws_upgrade.hpp"

#include <array>
#include <optional>

namespace qm {

namespace {

// A control frame that arrived where the handshake was expected.
struct UnexpectedControlFrame {
    websocket::frame_type kind;
    std::string payload;
    websocket::close_reason close;
};

std::string debug_bytes(std::string_view bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return out + "]";
}

std::string debug_text(const UnexpectedControlFrame& frame) {
    switch (frame.kind) {
        case websocket::frame_type::ping: return "Ping(" + debug_bytes(frame.payload) + ")";
        case websocket::frame_type::pong: return "Pong(" + debug_bytes(frame.payload) + ")";
        case websocket::frame_type::close:
            if (frame.close.code == websocket::close_code::none) return "Close(None)";
            return fmt::format("Close(Some(CloseFrame {{ code: {}, reason: \"{}\" }}))",
                               static_cast<unsigned>(frame.close.code),
                               std::string_view(frame.close.reason.data(), frame.close.reason.size()));
    }
    return "Unknown";
}

// Its own frame, so the reply text is not kept for the connection's life.
Awaitable<Result<void>> send_success_reply(WsStream& ws, const Route& route) {
    const std::string reply = to_json(ServerHello::ok(route.server_ip.to_string(), route.login_port, route.world_port));
    auto [ec, bytes] = co_await ws.async_write(asio::buffer(reply), use_tuple);
    if (ec) co_return to_error(ec);
    co_return Result<void>{};
}

// The failure reply and the empty close, written as raw frames: the
// WebSocket layer may already consider the stream failed (a control frame
// was the first message), yet the client should still be told why.
Awaitable<void> send_failure_reply(TcpSocket& socket, const std::string& failure_text) {
    const std::string json = to_json(ServerHello::err(failure_text));
    std::array<std::uint8_t, 10> header{0x81};  // FIN + text
    std::size_t header_size = 2;
    if (json.size() < 126) {
        header[1] = static_cast<std::uint8_t>(json.size());
    } else if (json.size() <= 0xffff) {
        header[1] = 126;
        header[2] = static_cast<std::uint8_t>(json.size() >> 8);
        header[3] = static_cast<std::uint8_t>(json.size());
        header_size = 4;
    } else {
        header[1] = 127;
        for (int i = 0; i < 8; ++i) header[2 + i] = static_cast<std::uint8_t>(std::uint64_t{json.size()} >> (56 - 8 * i));
        header_size = 10;
    }
    static constexpr std::array<std::uint8_t, 2> empty_close{0x88, 0x00};
    const std::array<asio::const_buffer, 3> buffers{asio::buffer(header.data(), header_size), asio::buffer(json),
                                                    asio::buffer(empty_close)};
    // The outcome is deliberately ignored: a client that has gone still ends
    // with its handshake error, not with a send error.
    co_await asio::async_write(socket, buffers, use_tuple);
}

Awaitable<Result<Route>> read_handshake(WsStream& ws, const SharedState& shared) {
    std::optional<UnexpectedControlFrame> control;
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (control) return;
        control = UnexpectedControlFrame{kind, std::string(payload), ws.reason()};
        // Ends the pending read once the layer's own answer has gone out.
        error_code ignored;
        ws.next_layer().shutdown(tcp::socket::shutdown_receive, ignored);
    });

    beast::flat_buffer message;
    auto [read_ec, read_bytes] = co_await ws.async_read(message, use_tuple);
    ws.control_callback();
    if (control) co_return Error("unexpected ws frame during handshake: " + debug_text(*control));
    if (read_ec == asio::error::eof) co_return Error("ws closed before handshake");
    if (read_ec) co_return to_error(read_ec).context("ws read during handshake");
    if (ws.got_binary()) co_return Error("first ws frame must be a text JSON handshake, got binary");

    const std::string_view text(static_cast<const char*>(message.data().data()), message.size());
    auto hello = read_client_hello(text);
    if (!hello) co_return std::move(hello).error().context("parse handshake JSON");
    auto ports = validate_hello(*hello, shared.config->default_world_port_offset);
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
    HalfRace(WsStream& ws, UdpSocket& udp) : ws_(ws), udp_(udp), all_done_(ws.get_executor()) {
        all_done_.expires_at(asio::steady_timer::time_point::max());
    }

    void finish(const char* name, Result<void> outcome) {
        if (!winner_) {
            winner_ = name;
            outcome_ = std::move(outcome);
            error_code ignored;
            udp_.close(ignored);
            ws_.next_layer().close(ignored);
        }
        if (--running_ == 0) all_done_.cancel();
    }

    Awaitable<void> run_spawned(const char* name, Awaitable<Result<void>> half) {
        finish(name, co_await std::move(half));
    }

    Awaitable<void> all_finished() {
        while (running_ > 0) co_await all_done_.async_wait(use_tuple);
    }

    const char* winner() const { return winner_; }
    Result<void>& outcome() { return outcome_; }

private:
    WsStream& ws_;
    UdpSocket& udp_;
    asio::steady_timer all_done_;
    int running_ = 2;
    const char* winner_ = nullptr;
    Result<void> outcome_;
};

}  // namespace

namespace {

// Upgrade, handshake and reply. A frame of its own: what this stage needs is
// released before the connection settles down to relay.
Awaitable<Result<Route>> establish(WsStream& ws, const std::string& peer, const SharedState& shared) {
    if (auto upgraded = co_await upgrade(ws); !upgraded)
        co_return std::move(upgraded).error().context(fmt::format("[{}] websocket handshake", peer));

    auto route = co_await read_handshake(ws, shared);
    if (!route) {
        co_await send_failure_reply(ws.next_layer(), route.error().one_line());
        co_return std::move(route).error();
    }

    ws.text(true);
    if (auto sent = co_await send_success_reply(ws, *route); !sent)
        co_return std::move(sent).error().context(fmt::format("[{}] send handshake reply", peer));
    QM_INFO("[{}] routing to {} ({}:{} login, :{} world)", peer, route->host, route->server_ip.to_string(),
            route->login_port, route->world_port);
    co_return route;
}

// The connection's UDP socket and the two forwarding halves.
Awaitable<Result<void>> relay(WsStream& ws, const std::string& peer, const Route& route) {
    // In the server's own family: an IPv4 socket cannot reach an IPv6 server.
    const auto family = route.server_ip.is_v6() ? udp::v6() : udp::v4();
    UdpSocket udp(ws.get_executor());
    error_code bind_ec;
    udp.open(family, bind_ec);
    if (!bind_ec) udp.bind(udp::endpoint(family, 0), bind_ec);
    if (bind_ec) co_return to_error(bind_ec).context(fmt::format("[{}] bind ephemeral udp socket", peer));
    QM_INFO("[{}] udp socket bound to {}", peer, [&] {
        error_code local_ec;
        const auto local = udp.local_endpoint(local_ec);
        return local_ec ? std::string("None") : "Some(" + endpoint_text(local) + ")";
    }());

    ws.binary(true);
    HalfRace race(ws, udp);
    asio::co_spawn(ws.get_executor(), race.run_spawned("udp→ws", forward_udp_to_ws(peer, ws, udp, route)),
                   asio::detached);
    race.finish("ws→udp", co_await forward_ws_to_udp(peer, ws, udp, route));
    co_await race.all_finished();
    QM_DEBUG("[{}] {} half exited: {}", peer, race.winner(), debug_text(race.outcome()));
    co_return std::move(race.outcome());
}

}  // namespace

Awaitable<Result<void>> handle_connection(TcpSocket socket, const std::string& peer, SharedState shared) {
    QM_INFO("[{}] accepted; upgrading to ws", peer);
    WsStream ws(std::move(socket));
    auto route = co_await establish(ws, peer, shared);
    if (!route) co_return std::move(route).error();
    co_return co_await relay(ws, peer, *route);
}

Awaitable<void> connection_task(TcpSocket socket, tcp::endpoint peer_endpoint, SharedState shared) {
    const std::string peer = endpoint_text(peer_endpoint);
    auto outcome = co_await handle_connection(std::move(socket), peer, std::move(shared));
    if (outcome)
        QM_INFO("[{}] connection closed", peer);
    else
        QM_INFO("[{}] connection ended: {}", peer, outcome.error().one_line());
}

}  // namespace qm
