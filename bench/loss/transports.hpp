// The bridge's client transports the bench compares, the bridge process
// started with a listener for each, and a client's end over either.
#pragma once

#include "tick_link.hpp"

#include "../hostile/bridge_process.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loss {

enum class Transport { websocket, webtransport };

std::string_view transport_name(Transport transport);
std::optional<Transport> parse_transport(std::string_view name);

// The bridge binary in a network namespace, listening on `host` (port 0:
// whatever is free) for each transport asked for.
class Bridge {
public:
    // `log_copy`: a file that gets a copy of its log, or empty.
    Bridge(const std::string& binary, const std::string& netns_path, const std::string& host,
           const std::vector<Transport>& transports, const std::vector<std::string>& extra_args,
           const std::string& log_copy);

    pid_t pid() const { return process_->pid(); }
    std::uint16_t port(Transport transport) const;

private:
    std::unique_ptr<hostile::BridgeProcess> process_;
    std::uint16_t webtransport_port_ = 0;
};

// A client's end: connected to the bridge at `address`, hello said for the
// game server at 127.0.0.1:server_port. Throws when the bridge refuses.
std::unique_ptr<TickLink> connect_client(Transport transport, const char* address, const Bridge& bridge,
                                         std::uint16_t server_port);

}  // namespace loss
