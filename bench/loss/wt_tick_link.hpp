// The client's end over WebTransport: the test kit's WebTransport client
// (its blocking form, whose own thread keeps QUIC acknowledging while the
// bench waits), the hello on its stream, then each tick as one HTTP
// datagram [port: u16 big-endian][payload].
#pragma once

#include "tick_link.hpp"

#include "testkit/webtransport_client.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace loss {

class WtTickLink final : public TickLink {
public:
    // Connects to the bridge's WebTransport listener at address:port (its
    // certificate is not judged: the bench made the bridge) and says hello
    // for the game server at 127.0.0.1:server_port; throws when refused.
    WtTickLink(const char* address, std::uint16_t port, std::uint16_t server_port);
    // Closes the session as a page that leaves does.
    ~WtTickLink() override;

    void send(std::span<const unsigned char> payload) override;
    std::optional<std::span<const unsigned char>> receive(std::chrono::milliseconds wait) override;

private:
    std::unique_ptr<qm::testkit::BlockingWebTransportClient> client_;
    std::uint16_t server_port_;
    std::string received_;
};

}  // namespace loss
