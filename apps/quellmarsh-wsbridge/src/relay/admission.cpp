#include "relay/admission.hpp"

#include "base/log.hpp"
#include "protocol/forwarded_for.hpp"
#include "protocol/handshake.hpp"
#include "relay/hello_route.hpp"
#include "relay/kept_sessions.hpp"
#include "relay/proxy_header_reader.hpp"
#include "transport/tls_context.hpp"
#include "websocket/upgrade.hpp"
#include "websocket/ws_frame.hpp"

#include <optional>
#include <utility>

namespace qm {

namespace {

using Phase = ConnectionPhase;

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

// Each held datagram as the binary message it would have been.
error_code write_held(ClientStream& client, HeldDatagrams& held) {
    error_code ec;
    std::vector<std::uint8_t> message;
    held.take([&](std::uint16_t port, std::span<const std::uint8_t> payload) {
        if (ec) return;
        message.assign({static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)});
        message.insert(message.end(), payload.begin(), payload.end());
        ec = client.output.write_frame(ws::opcode::binary, message);
    });
    return ec;
}

// The failure reply and the close, then the end: nothing waits for the client.
void send_failure_reply(ConnectionState& state, const std::string& reply) {
    // The outcome is deliberately ignored: a client that has gone still ends
    // with its handshake error, not with a send error.
    (void)state.client.output.write_frame(ws::opcode::text, reply);
    close_client(state.client, state.client.close_status);
    state.advance(Phase::closing);
}

// The first message, read and checked as far as it can be without waiting:
// the hello it holds, or the error that ends the handshake.
Result<ClientHello> take_first_message(ClientStream& client, const ws::Event& event, ResumeMember resume) {
    switch (event.kind) {
        case ws::Event::Kind::text:
            return parse_hello(
                std::string_view(reinterpret_cast<const char*>(event.payload.data()), event.payload.size()), resume);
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

// The PROXY protocol header: its source becomes the peer.
Awaitable<Result<void>> take_proxy_header(ConnectionState& state) {
    bool nothing_came = false;
    auto header = co_await read_proxy_header(*state.client.transport, state.client.buffers.tcp, nothing_came);
    if (!header) {
        state.count_failure(HandshakeStage::upgrade, nothing_came);
        co_return std::move(header).error();
    }
    // A balancer's own health check (LOCAL, UNKNOWN) keeps its own address.
    if (header->kind == ProxyHeader::Kind::proxied) {
        state.rename({header->source.to_string()});
        state.client_ip = to_address(header->source);
    }
    co_return Result<void>{};
}

// A place under the per-address limit, or why there is none.
std::optional<Error> take_address_place(ConnectionState& state) {
    const auto& limit = state.shared.per_address;
    if (!limit) return std::nullopt;
    const auto key = AddressKey::of(address_bytes(state.client_ip));
    if (limit->try_take(key)) {
        state.counted_as = key;
        state.announce();
        return std::nullopt;
    }
    state.metrics.refused_per_address.add();
    bool held_back = true;
    if (log::enabled(log::Level::info)) {
        state.shared.address_refusals->refuse(
            key, AddressRefusals::Clock::now(), [&] { held_back = false; },
            [&](const AddressKey* of, std::uint64_t summarised) { log_refusal_summary(of, summarised, limit->limit()); });
    }
    if (held_back) state.end_as(Ending::refused_quietly);
    state.announce();
    return Error(fmt::format("too many connections from {} (limit {})", key.to_string(), limit->limit()));
}

// The TLS handshake, after any PROXY header: the rest goes through TLS.
Awaitable<Result<void>> secure(ConnectionState& state) {
    Transport& transport = *state.client.transport;
    if (!transport.start_tls(*state.tls, state.loop.tls_scratch)) {
        state.metrics.handshake_failed(HandshakeStage::tls);
        co_return Error("out of memory");
    }
    if (auto ec = co_await transport.tls_handshake()) {
        state.count_failure(HandshakeStage::tls, transport.received_nothing());
        if (ec == asio::error::eof) co_return Error("end of stream");
        co_return to_error(ec);
    }
    co_return Result<void>{};
}

// A trusted proxy's word on whose request it forwards, or why the proxy
// stays the peer.
Result<void> name_client(ConnectionState& state, const UpgradeRequest& request) {
    const auto& trusted = state.shared.policy->trusted_proxies;
    auto client = forwarded_client(request.x_forwarded_for, request.forwarded,
                                   [&](const SocketAddress& address) { return trusted.contains(address); });
    if (!client) return std::move(client).error();
    state.client_ip = to_address(client->address);
    // The headers carry no port worth believing: the proxy's address stays beside it.
    state.rename({state.peer.address, state.client_ip.to_string()});
    return {};
}

// The 101, once the request passes the origin policy.
Awaitable<Result<void>> upgrade(ConnectionState& state, const UpgradeRequest& request) {
    if (request.origin && !state.shared.policy->origins.allows(*request.origin)) {
        state.metrics.handshake_failed(HandshakeStage::policy);
        co_return Error(fmt::format("origin not allowed: {}", *request.origin));
    }
    auto accepted = co_await accept_upgrade(*state.client.transport, request);
    if (!accepted) state.metrics.handshake_failed(HandshakeStage::upgrade);
    co_return accepted;
}

// The one path that reads from the client before the relay.
Awaitable<ClientRead> read_client(ClientStream& client) {
    // After a read that would block, TLS may still hold part of a record:
    // only the socket can bring the rest.
    for (bool wait = must_wait(client);; wait = true) {
        if (wait)
            if (auto wait_ec = co_await client.transport->readable()) co_return ClientRead{wait_ec, {}, {}};
        auto read = take_client_bytes(client);
        if (read.ec != asio::error::would_block) co_return read;
    }
}

Awaitable<Result<ClientHello>> read_hello(ClientStream& client, ResumeMember resume) {
    for (;;) {
        auto read = co_await read_client(client);
        if (read.ec == asio::error::eof) co_return Error("ws closed before handshake");
        if (read.ec) co_return to_error(read.ec).context("ws read during handshake");
        auto input = read.bytes;
        for (;;) {
            const auto event = client.reader.next(input);
            if (event.kind == ws::Event::Kind::need_more) break;
            // Control frames amid the hello's fragments are part of its
            // stream; before its first one, they are not what was expected.
            if (!client.reader.at_rest() && event.kind == ws::Event::Kind::pong) continue;
            if (!client.reader.at_rest() && event.kind == ws::Event::Kind::ping) {
                (void)client.output.write_frame(ws::opcode::pong, event.payload);
                continue;
            }
            // What came behind the first message waits for the relay.
            if (!input.empty()) client.carry.assign(input.begin(), input.end());
            co_return take_first_message(client, event, resume);
        }
        // Pongs the client has not taken yet: read on only once they are out.
        if (client.output.pending())
            if (auto ec = co_await client.output.drain()) co_return to_error(ec).context("ws send during handshake");
    }
}

// Whether the client is still there while its host is looked up. Its
// callback may come after the lookup has ended, so the lookup's step waits
// for it before it goes on.
struct ClientWatch {
    explicit ClientWatch(ConnectionState& watched) : state(watched), done(watched.client.transport->executor()) {}

    ConnectionState& state;
    asio::steady_timer done;
    bool on = true;      // the lookup is pending
    bool armed = false;  // a wait on the client's stream is pending

    void arm() {
        armed = true;
        state.client.transport->wait_readable(ReadyCallback::to<&ClientWatch::on_client>(*this));
    }

    // A client that ends its stream, or whose stream fails, has left: its
    // wait is abandoned (the lookup goes on for whoever else waits for the
    // name). One that sends more is still there and is watched no longer;
    // what it sent waits for the relay.
    void on_client(const error_code& wait_ec) {
        armed = false;
        if (!on) {
            done.cancel();
            return;
        }
        // A stop or a deadline closed or cancelled the stream: not the client's doing.
        if (wait_ec == asio::error::operation_aborted || state.ending != Ending::open) return;
        const auto ec = wait_ec ? wait_ec : peek_client(state.client);
        if (ec == asio::error::would_block) return arm();
        if (ec) state.lookup.abandon(client_left(ec));
    }
};

// The server's address: a literal at once, a name by its lookup, while
// the client is watched so that the wait ends as soon as it leaves.
Awaitable<Result<asio::ip::address>> find_server(ConnectionState& state, const std::string& host,
                                                 std::uint16_t login_port) {
    // No lookup, so nothing to watch: not one system call more.
    if (auto literal = literal_address(host, login_port)) co_return *literal;
    // Bytes that came behind the hello say the client is still there, and
    // watching would tell no more; otherwise it is watched, unless it has
    // gone already (maybe while its hello was read), when no lookup starts.
    std::optional<ClientWatch> watch;
    if (state.client.carry.empty()) {
        const auto seen = peek_client(state.client);
        if (seen && seen != asio::error::would_block) co_return client_left(seen);
        if (seen) {
            watch.emplace(state);
            watch->arm();
        }
    }
    auto found = co_await resolve_host(state.shared.resolver, host, login_port, &state.lookup);
    if (watch) {
        watch->on = false;
        // Nothing else waits on the stream during the handshake.
        if (watch->armed) state.client.transport->cancel();
        while (watch->armed) {
            watch->done.expires_at(asio::steady_timer::time_point::max());
            co_await watch->done.async_wait(use_tuple);
        }
    }
    co_return found;
}

Awaitable<Result<Route>> read_route(ConnectionState& state, HandshakeStage& failed_in) {
    auto hello = co_await read_hello(state.client, resume_member(state.loop));
    co_return co_await route_for_hello(
        {state.loop, state.client.transport->executor(), state.peer, state.resumed}, std::move(hello),
        [&state](const std::string& host, std::uint16_t login_port) { return find_server(state, host, login_port); },
        failed_in);
}

// The hello, its checks, the lookup and the reply.
Awaitable<Result<Route>> handshake(ConnectionState& state) {
    auto stage = HandshakeStage::handshake;
    auto route = co_await read_route(state, stage);
    if (!route && state.timed_out()) route = state.timeout_error();
    if (!route) {
        state.metrics.handshake_failed(stage);
        send_failure_reply(state, failure_reply(route.error()));
        co_return std::move(route).error();
    }
    auto reply = success_reply(state.loop, *route, state.resume_token);
    if (!reply) {
        state.metrics.handshake_failed(HandshakeStage::handshake);
        send_failure_reply(state, failure_reply(Error("internal error")));
        co_return std::move(reply).error();
    }
    auto ec = state.client.output.write_frame(ws::opcode::text, *reply);
    // What the server sent while the session was detached, in order, before anything new.
    if (!ec && state.resumed && state.resumed->held) ec = write_held(state.client, *state.resumed->held);
    if (!ec) ec = co_await state.client.output.drain();
    if (ec) {
        state.metrics.handshake_failed(HandshakeStage::handshake);
        if (state.timed_out()) co_return state.timeout_error();
        co_return to_error(ec).context(fmt::format("[{}] send handshake reply", state.peer));
    }
    log_routing(state.peer, *route);
    co_return route;
}

}  // namespace

Awaitable<Result<Route>> admit(ConnectionState& state) {
    std::string head;
    if (state.shared.policy->proxy_protocol)
        if (auto taken = co_await take_proxy_header(state); !taken)
            co_return state.failed_before_upgrade(std::move(taken).error(), "proxy protocol");
    // Unless a trusted proxy is to name the client in its request, the
    // client is known now, and one over its limit is not even read (nor
    // given a TLS handshake).
    const auto& trusted = state.shared.policy->trusted_proxies;
    const bool proxy_names_client = !trusted.empty() && trusted.contains(address_bytes(state.client_ip));
    if (!proxy_names_client)
        if (auto refused = take_address_place(state)) co_return std::move(*refused);
    if (state.tls)
        if (auto secured = co_await secure(state); !secured)
            co_return state.failed_before_upgrade(std::move(secured).error(), "tls handshake");
    auto request = co_await read_upgrade_request(*state.client.transport, head);
    if (!request) {
        state.count_failure(HandshakeStage::upgrade, head.empty() && state.client.transport->received_nothing());
        co_return state.failed_before_upgrade(std::move(request).error(), "websocket handshake");
    }
    if (proxy_names_client) {
        const auto named = name_client(state, *request);
        if (auto refused = take_address_place(state)) co_return std::move(*refused);
        if (!named) QM_PEER_DEBUG(state.peer, "the proxy stays the peer: {}", log::untrusted(named.error()));
    }
    if (auto upgraded = co_await upgrade(state, *request); !upgraded)
        co_return state.failed_before_upgrade(std::move(upgraded).error(), "websocket handshake");
    state.advance(Phase::handshaking);
    co_return co_await handshake(state);
}

}  // namespace qm
