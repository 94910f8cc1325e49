#pragma once

#include "relay/client_stream.hpp"
#include "relay/route.hpp"
#include "metrics/counters.hpp"

#include <functional>
#include <optional>
#include <string>

namespace qm {

// Client to game server: each binary message becomes one datagram; the
// datagrams of one read go out in one sendmmsg. Completes with success when
// the client closes or its stream ends.
Awaitable<Result<void>> forward_ws_to_udp(const std::string& peer, ClientStream& client, UdpSocket& udp,
                                          const Route& route, ConnectionCounters& metrics);

// Game server to client: each datagram from the route's address and ports
// becomes one binary message; what one recvmmsg yields goes out in one gather
// write. Driven by readiness callbacks, not a coroutine, so that an idle
// connection holds no more than its pending wait for this half. Ends only
// with an error, passed once to `done`; the owner outlives every callback
// by waiting for `done`.
class UdpToWs {
public:
    using Done = std::function<void(Result<void>)>;

    UdpToWs(const std::string& peer, ClientStream& client, UdpSocket& udp, const Route& route,
            ConnectionCounters& metrics, Done done)
        : peer_(peer), client_(client), udp_(udp), route_(route), metrics_(metrics), done_(std::move(done)) {}
    UdpToWs(const UdpToWs&) = delete;
    UdpToWs& operator=(const UdpToWs&) = delete;

    void start() { wait_for_datagrams(); }

private:
    void wait_for_datagrams();
    void wait_for_client();
    void on_datagrams(const error_code& ec);
    void on_client_writable(const error_code& ec);
    // Takes in what is waiting and writes it; the error that ends the half, if any.
    std::optional<Error> relay_datagrams();
    void finish(Error error) { done_(std::move(error)); }

    const std::string& peer_;
    ClientStream& client_;
    UdpSocket& udp_;
    const Route& route_;
    ConnectionCounters& metrics_;
    Done done_;
};

}  // namespace qm
