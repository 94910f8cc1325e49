/*
 * Takes a bench run from a transport's name to a connected client. A name is parsed into the enum,
 * the Bridge constructor starts the bridge process with matching listeners, and connect_client
 * asks that Bridge for the port to dial. The Bridge therefore has to exist before any client does.
 * Each link comes back with its hello already answered, so the caller can start sending ticks.
 */
#include "transports.hpp"

#include "ws_tick_link.hpp"
#include "wt_tick_link.hpp"

#include <stdexcept>

namespace loss {

namespace {

// The bridge runs in a namespace of the bench's own: nothing else there takes it.
constexpr std::uint16_t WEBTRANSPORT_PORT = 4433;

}  // namespace

std::string_view transport_name(Transport transport) {
    switch (transport) {
        case Transport::websocket: return "WebSocket";
        case Transport::webtransport: return "WebTransport";
    }
    return "?";
}

// Matches the exact lower-case spelling, so the display form "WebSocket" from transport_name gives
// nullopt.
std::optional<Transport> parse_transport(std::string_view name) {
    if (name == "websocket") return Transport::websocket;
    if (name == "webtransport") return Transport::webtransport;
    return std::nullopt;
}

Bridge::Bridge(const std::string& binary, const std::string& netns_path, const std::string& host,
               const std::vector<Transport>& transports, const std::vector<std::string>& extra_args,
               const std::string& log_copy) {
    hostile::BridgeOptions options;
    options.binary = binary;
    // Set whatever `transports` holds: the list only decides whether the WebTransport arguments
    // are added below.
    options.listen = host + ":0";
    options.args = extra_args;
    options.netns_path = netns_path;
    options.log_copy = log_copy;
    for (const Transport t : transports) {
        if (t != Transport::webtransport) continue;
        webtransport_port_ = WEBTRANSPORT_PORT;
        options.args.insert(options.args.end(), {"--webtransport-listen", host + ":" + std::to_string(WEBTRANSPORT_PORT),
                                                 "--webtransport-self-signed"});
    }
    process_ = std::make_unique<hostile::BridgeProcess>(options);
}

std::uint16_t Bridge::port(Transport transport) const {
    // The WebSocket port is read from the process because it was asked for as 0. The WebTransport
    // port stays 0 when that transport was not requested.
    return transport == Transport::websocket ? process_->port() : webtransport_port_;
}

std::unique_ptr<TickLink> connect_client(Transport transport, const char* address, const Bridge& bridge,
                                         std::uint16_t server_port) {
    switch (transport) {
        case Transport::websocket:
            return std::make_unique<WsTickLink>(address, bridge.port(Transport::websocket), server_port);
        case Transport::webtransport:
            return std::make_unique<WtTickLink>(address, bridge.port(Transport::webtransport), server_port);
    }
    throw std::runtime_error("no client for " + std::string(transport_name(transport)));
}

}  // namespace loss
