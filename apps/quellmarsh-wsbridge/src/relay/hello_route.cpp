/*
 * Turns a client's hello into the route its traffic will take, and builds the reply.
 * route_for_hello drives the steps: checked_route validates the ports, then either takes over a
 * kept session or has the transport find the server's address, and the destination policy judges
 * the result of both paths. A resumed session is fetched from its worker by a callback that posts
 * back to this client's executor, and is left in HelloClient::resumed. success_reply and
 * failure_reply then put the outcome into words for the client.
 */
#include "relay/hello_route.hpp"

#include "base/log.hpp"
#include "relay/loop_data.hpp"

#include <utility>

namespace qm {

namespace {

std::optional<Error> destination_refusal(const DestinationPolicy& policy, const Route& route) {
    const auto ip = route.server_ip;
    if (policy.allows(address_bytes(ip), route.login_port, route.world_port)) return std::nullopt;
    return Error(fmt::format("destination not allowed: {} (login {}, world {})", ip.to_string(), route.login_port,
                             route.world_port));
}

// Asks the session's worker for it and waits until it has let it go.
Awaitable<std::unique_ptr<MovingSession>> fetch_session(const Executor& here, std::shared_ptr<SessionHome> home) {
    // Shared between the waiting coroutine and the callback, so it outlives whichever finishes
    // first. The timer is used only as a signal.
    struct Fetch {
        explicit Fetch(const Executor& executor) : done(executor) {}
        asio::steady_timer done;
        std::unique_ptr<MovingSession> session;
        bool answered = false;
    };
    auto fetch = std::make_shared<Fetch>(here);
    // The answer is posted to `here` instead of being stored directly, so the session and the flag
    // are set on the executor the waiter was given.
    KeptSessions::hand_over(std::move(home), [fetch, here](std::unique_ptr<MovingSession> session) {
        asio::post(here, [fetch, session = std::move(session)]() mutable {
            fetch->session = std::move(session);
            fetch->answered = true;
            fetch->done.cancel();
        });
    });
    // The flag decides, not the timer: an answer that came before the wait skips it, and a wake-up
    // without an answer waits again.
    while (!fetch->answered) {
        fetch->done.expires_at(asio::steady_timer::time_point::max());
        co_await fetch->done.async_wait(use_tuple);
    }
    co_return std::move(fetch->session);
}

// A hello with a token: the session it names, taken over with its route,
// or the refusal. The host is not looked up again.
Awaitable<Result<Route>> resume_route(HelloClient client, const ClientHello& hello) {
    LoopData& loop = client.loop;
    auto taken = loop.shared.resumable->take(*hello.resume, hello, loop.clock.now());
    // Each refusal adds to the refused count, whether the registry turned the token down or the
    // session was gone when fetched.
    const auto refused = [&](ResumeRefusal refusal) {
        loop.metrics.resumes[static_cast<std::size_t>(ResumeResult::refused)].add();
        return Error(std::string(refusal_text(refusal)));
    };
    if (const auto* refusal = std::get_if<ResumeRefusal>(&taken)) co_return refused(*refusal);
    auto& session = std::get<SessionRegistry::Taken>(taken);
    // This client holds a place of its own: the kept one goes once it has the session.
    auto moved = co_await fetch_session(client.executor, std::move(session.handle));
    // Released before the null check, so the kept place is given back even when no session came.
    session.place.release();
    if (!moved) co_return refused(ResumeRefusal::no_such_session);
    loop.metrics.resumes[static_cast<std::size_t>(ResumeResult::resumed)].add();
    QM_PEER_INFO(client.peer, "resuming session {} ({} datagrams held)", fingerprint(*hello.resume),
                 moved->held ? moved->held->count() : 0);
    // Copied before `moved` is given away, since the session keeps its own route.
    Route route = moved->route;
    client.resumed = std::move(moved);
    co_return route;
}

Awaitable<Result<Route>> checked_route(HelloClient client, Result<ClientHello> hello, FindServer find_server) {
    if (!hello) co_return std::move(hello).error();
    auto ports = validate_hello(*hello, client.loop.shared.policy->default_world_port_offset);
    if (!ports) co_return std::move(ports).error();
    // A resuming hello must still pass validation, but its route is the session's, and find_server
    // is never called.
    if (hello->resume) co_return co_await resume_route(client, *hello);
    auto server_ip = co_await find_server(hello->host, ports->login_port);
    if (!server_ip) co_return std::move(server_ip).error();
    // The host is moved out only here, after find_server has finished with its reference to it.
    co_return Route{std::move(hello->host), ports->login_port, ports->world_port, *server_ip};
}

}  // namespace

ResumeMember resume_member(const LoopData& loop) {
    return loop.shared.resumable ? ResumeMember::read : ResumeMember::skipped;
}

Result<ClientHello> parse_hello(std::string_view text, ResumeMember resume) {
    auto hello = read_client_hello(text, resume);
    if (!hello) return std::move(hello).error().context("parse handshake JSON");
    return hello;
}

Awaitable<Result<Route>> route_for_hello(HelloClient client, Result<ClientHello> hello, FindServer find_server,
                                         HandshakeStage& failed_in) {
    // Set in advance to cover every failure in checked_route; only a policy refusal changes it.
    failed_in = HandshakeStage::handshake;
    auto route = co_await checked_route(client, std::move(hello), std::move(find_server));
    if (!route) co_return route;
    if (auto refusal = destination_refusal(client.loop.shared.policy->destinations, *route)) {
        failed_in = HandshakeStage::policy;
        co_return std::move(*refusal);
    }
    co_return route;
}

// Without a resume window `token` is left as the caller passed it, and that value goes into the
// reply.
Result<std::string> success_reply(const LoopData& loop, const Route& route, std::optional<std::string>& token) {
    if (loop.shared.resumable) {
        auto made = new_resume_token();
        if (!made) return std::move(made).error().context("make a resume token");
        token = std::move(*made);
    }
    return to_json(ServerHello::ok(route.server_ip.to_string(), route.login_port, route.world_port, token));
}

std::string failure_reply(const Error& failure) { return to_json(ServerHello::err(failure.one_line())); }

// The host is text that came from a client, so it goes through log::untrusted, unlike the address
// and ports.
void log_routing(const log::Peer& peer, const Route& route) {
    QM_PEER_INFO(peer, "routing to {} ({}:{} login, :{} world)", log::untrusted(route.host),
                 route.server_ip.to_string(), route.login_port, route.world_port);
}

}  // namespace qm
