#pragma once

#include "app/command_line.hpp"
#include "base/error.hpp"
#include "base/socket_address.hpp"
#include "policy/connection_policy.hpp"
#include "transport/tls_context.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qm {

struct Config {
    SocketAddress listen;
    ConnectionPolicy connection;
    std::optional<SocketAddress> metrics_listen;
    // Bytes all connections together may hold in incoming messages not yet complete.
    std::uint64_t max_buffered_input = 0;
    // How long a stop waits for open connections to end.
    std::chrono::seconds shutdown_grace{5};
    // Open connections at most; 0: no limit.
    std::uint32_t max_connections = 0;
    // Open connections at most from one client address (IPv6: one /64); 0: no limit.
    std::uint32_t max_connections_per_ip = 0;
    // None: plain ws://.
    std::optional<TlsFiles> tls = {};
    // How long a worker polls without sleeping after it has handled events; 0: it never spins.
    std::chrono::microseconds busy_poll{0};
    // Worker threads; 0: one per processor the process may use.
    std::size_t workers = 0;
    // How long a stop goes on accepting before it closes the listeners.
    std::chrono::seconds drain_delay{0};
    // How long the stop takes to send its closes; the grace follows it.
    std::chrono::seconds close_spread{0};
    // A UDP address; none: WebTransport is off.
    std::optional<SocketAddress> webtransport_listen = {};
    // WebTransport's certificate is made and rotated by the bridge rather than
    // read from `tls` (which then serves wss alone, if given).
    bool webtransport_self_signed = false;

    static Result<Config> from_cli(Cli cli);
};

}  // namespace qm
