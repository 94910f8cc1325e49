#pragma once

#include "base/log_peer.hpp"
#include "base/net.hpp"
#include "metrics/metric_table.hpp"
#include "protocol/handshake.hpp"
#include "relay/moving_session.hpp"
#include "relay/route.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct LoopData;

// What the steps from a hello to its route need of the client that sent
// it, whichever transport it came by.
struct HelloClient {
    LoopData& loop;
    Executor executor;
    const log::Peer& peer;
    // Where a hello that resumes leaves the session it takes over, for the
    // relay to go on with.
    std::unique_ptr<MovingSession>& resumed;
};

// How the server's address is found for a hello that names a host: each
// transport watches its own client meanwhile.
using FindServer =
    std::function<Awaitable<Result<asio::ip::address>>(const std::string& host, std::uint16_t login_port)>;

// Whether hellos read "resume": only when sessions are kept.
ResumeMember resume_member(const LoopData& loop);
// The hello's text, read as the bridge reads every hello.
Result<ClientHello> parse_hello(std::string_view text, ResumeMember resume);

// The steps after the hello is read: its checks, then the session it
// resumes or its server's address, then the destination policy. The route,
// or the error the failure reply gives, and in `failed_in` the stage it
// counts against.
Awaitable<Result<Route>> route_for_hello(HelloClient client, Result<ClientHello> hello, FindServer find_server,
                                         HandshakeStage& failed_in);

// The reply that lets the client relay on `route`: with a resume window it
// carries a new token, which lands in `token`. An error: the failure reply
// is "internal error".
Result<std::string> success_reply(const LoopData& loop, const Route& route, std::optional<std::string>& token);
// The failure reply: the client gets its own text back as it sent it; only the log escapes it.
std::string failure_reply(const Error& failure);

// The line that says where the client's traffic goes.
void log_routing(const log::Peer& peer, const Route& route);

}  // namespace qm
