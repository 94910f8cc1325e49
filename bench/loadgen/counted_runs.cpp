#include "pacer.hpp"
#include "phases.hpp"

#include <cstdio>

namespace loadgen {

// Connections strictly one after another, each through its whole life:
// connect, upgrade, hello, one 64 B datagram echoed, then the close
// handshake. With nothing overlapping and, given the bridge's --pid, each
// message held back until the bridge sleeps, what the bridge does per
// connection (its system calls under strace) does not depend on timing.
int sequential_run(const Options& o) {
    EchoServer echo(o.echo_cpu, Pacer(o.bridge_pid));
    Client client(o.bridge_port, echo.port(), Processes{}, echo);
    client.set_pace(Pacer(o.bridge_pid));
    for (std::size_t i = 0; i < o.sequential; ++i) {
        const std::string which = "connection " + std::to_string(i + 1) + " of " + std::to_string(o.sequential);
        std::vector<std::uint32_t> ids;
        if (client.open(1, 1, COUNTED_STEP_LIMIT_S, ids).opened != 1) fail(which + ": not opened");
        if (!client.round_trip(ids.front(), COUNTED_STEP_LIMIT_S)) fail(which + ": no echo");
        if (!client.close_gracefully(ids.front(), COUNTED_STEP_LIMIT_S)) fail(which + ": no close handshake");
    }
    std::fprintf(stderr, "loadgen: %zu connections one after another\n", o.sequential);
    return 0;
}

// Round trips of 64 B one at a time on one connection, opened before and
// closed after them: two runs with different counts leave, in their
// difference, the bridge's work per relayed round trip alone.
int round_trip_run(const Options& o) {
    EchoServer echo(o.echo_cpu, Pacer(o.bridge_pid));
    Client client(o.bridge_port, echo.port(), Processes{}, echo);
    client.set_pace(Pacer(o.bridge_pid));
    std::vector<std::uint32_t> ids;
    if (client.open(1, 1, COUNTED_STEP_LIMIT_S, ids).opened != 1) fail("the connection was not opened");
    for (std::size_t i = 0; i < o.round_trips; ++i)
        if (!client.round_trip(ids.front(), COUNTED_STEP_LIMIT_S))
            fail("round trip " + std::to_string(i + 1) + " of " + std::to_string(o.round_trips) + ": no echo");
    if (!client.close_gracefully(ids.front(), COUNTED_STEP_LIMIT_S)) fail("no close handshake");
    std::fprintf(stderr, "loadgen: %zu round trips one at a time\n", o.round_trips);
    return 0;
}

}  // namespace loadgen
