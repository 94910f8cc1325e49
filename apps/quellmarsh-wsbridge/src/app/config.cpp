#include "app/config.hpp"
#include "app/memory/available_memory.hpp"

#include <fmt/format.h>

namespace qm {

Result<Config> Config::from_cli(Cli cli) {
    auto listen = SocketAddress::parse(cli.listen);
    if (!listen) return std::move(listen).error().context(fmt::format("invalid --listen value: {}", cli.listen));
    Config config{*listen,
                  {cli.default_world_port_offset, DestinationPolicy(std::move(cli.allow_targets)),
                   OriginPolicy(std::move(cli.allow_origins)), std::chrono::seconds(cli.handshake_timeout_seconds),
                   std::chrono::seconds(cli.ping_interval_seconds), std::chrono::seconds(cli.idle_timeout_seconds),
                   cli.proxy_protocol, TrustedProxies(std::move(cli.trusted_proxies))},
                  std::nullopt,
                  cli.max_buffered_input ? *cli.max_buffered_input : available_memory() / 4,
                  std::chrono::seconds(cli.shutdown_grace_seconds), cli.max_connections,
                  cli.max_connections_per_ip};
    if (cli.metrics_listen) {
        auto metrics = SocketAddress::parse(*cli.metrics_listen);
        if (!metrics)
            return std::move(metrics).error().context(
                fmt::format("invalid --metrics-listen value: {}", *cli.metrics_listen));
        config.metrics_listen = *metrics;
    }
    config.drain_delay = std::chrono::seconds(cli.drain_delay_seconds);
    config.close_spread = std::chrono::seconds(cli.close_spread_seconds);
    config.busy_poll = std::chrono::microseconds(cli.busy_poll_microseconds);
    config.workers = cli.workers;
    if (cli.tls_cert && cli.tls_key) config.tls = TlsFiles{std::move(*cli.tls_cert), std::move(*cli.tls_key)};
    return config;
}

}  // namespace qm
