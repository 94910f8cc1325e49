/*
 * Turns the parsed command line into the settings the bridge runs with, or into an error that
 * names the option at fault. The textual addresses are parsed first, and the first one that fails
 * ends the conversion, so no partly filled Config gets out. After that nothing can be rejected:
 * plain counts become chrono durations, lists are moved into their policy objects and absent
 * options get their defaults.
 */
#include "app/config.hpp"
#include "app/memory/available_memory.hpp"

#include <fmt/format.h>

namespace qm {

// Every field is filled by name: the designators must follow the members'
// order, so reordering a struct breaks the build rather than swapping values.
Result<Config> Config::from_cli(Cli cli) {
    auto listen = SocketAddress::parse(cli.listen);
    // The added context carries the option's name and the text as typed, since three options go
    // through the same parser.
    if (!listen) return std::move(listen).error().context(fmt::format("invalid --listen value: {}", cli.listen));
    std::optional<SocketAddress> metrics_listen;
    // An absent option leaves the address empty, while a present but malformed one is an error and
    // doesn't count as absent.
    if (cli.metrics_listen) {
        auto metrics = SocketAddress::parse(*cli.metrics_listen);
        if (!metrics)
            return std::move(metrics).error().context(
                fmt::format("invalid --metrics-listen value: {}", *cli.metrics_listen));
        metrics_listen = *metrics;
    }
    std::optional<SocketAddress> webtransport_listen;
    if (cli.webtransport_listen) {
        auto address = SocketAddress::parse(*cli.webtransport_listen);
        if (!address)
            return std::move(address).error().context(
                fmt::format("invalid --webtransport-listen value: {}", *cli.webtransport_listen));
        webtransport_listen = *address;
    }
    std::optional<TlsFiles> tls;
    // Takes both paths to set `tls`; the strings are moved out, so `cli` no longer holds them
    // afterwards.
    if (cli.tls_cert && cli.tls_key)
        tls = TlsFiles{.certificate = std::move(*cli.tls_cert), .key = std::move(*cli.tls_key)};
    // The buffer limit tests for presence, not for zero: a given 0 stays 0, and only an absent
    // option takes a quarter of available memory, 2 GiB if 8 GiB is reported. An absent datagram
    // byte limit becomes 0, no limit.
    return Config{
        .listen = *listen,
        .connection =
            {
                .default_world_port_offset = cli.default_world_port_offset,
                .destinations = DestinationPolicy(std::move(cli.allow_targets)),
                .origins = OriginPolicy(std::move(cli.allow_origins)),
                .handshake_timeout = std::chrono::seconds(cli.handshake_timeout_seconds),
                .ping_interval = std::chrono::seconds(cli.ping_interval_seconds),
                .idle_timeout = std::chrono::seconds(cli.idle_timeout_seconds),
                .resume_window = std::chrono::seconds(cli.resume_window_seconds),
                .proxy_protocol = cli.proxy_protocol,
                .trusted_proxies = TrustedProxies(std::move(cli.trusted_proxies)),
                .datagram_quota = {.datagrams_per_second = cli.max_datagram_rate,
                                   .bytes_per_second = cli.max_datagram_bytes.value_or(0)},
            },
        .metrics_listen = metrics_listen,
        .max_buffered_input = cli.max_buffered_input ? *cli.max_buffered_input : available_memory() / 4,
        .shutdown_grace = std::chrono::seconds(cli.shutdown_grace_seconds),
        .max_connections = cli.max_connections,
        .max_connections_per_ip = cli.max_connections_per_ip,
        .tls = std::move(tls),
        .busy_poll = std::chrono::microseconds(cli.busy_poll_microseconds),
        .workers = cli.workers,
        .drain_delay = std::chrono::seconds(cli.drain_delay_seconds),
        .close_spread = std::chrono::seconds(cli.close_spread_seconds),
        .webtransport_listen = webtransport_listen,
        .webtransport_self_signed = cli.webtransport_self_signed,
    };
}

}  // namespace qm
