/*
 * Carries ticks over a WebTransport session. The constructor parses the address, connects, checks
 * the CONNECT status and then exchanges the hello, and a failure at any step throws. Library
 * errors pass through fail(), which turns them into exceptions with the failed step in front.
 */
#include "wt_tick_link.hpp"

#include "hello.hpp"

#include <stdexcept>

namespace loss {

namespace {

constexpr std::chrono::milliseconds CONNECT_TIMEOUT{10'000};

[[noreturn]] void fail(const std::string& what, const qm::Error& error) {
    throw std::runtime_error(what + ": " + error.one_line());
}

}  // namespace

WtTickLink::WtTickLink(const char* address, std::uint16_t port, std::uint16_t server_port)
    : server_port_(server_port) {
    qm::testkit::WebTransportClientOptions options;
    auto server = qm::SocketAddress::parse(std::string(address) + ":" + std::to_string(port));
    if (!server) fail("WebTransport address", server.error());
    options.quic.server = *server;
    options.origin.reset();
    auto client = qm::testkit::BlockingWebTransportClient::connect(options, CONNECT_TIMEOUT);
    if (!client) fail("WebTransport connect", client.error());
    client_ = std::move(*client);
    // Getting a client back does not mean the session was accepted: the HTTP status is checked
    // separately, before the hello is sent.
    if (client_->status() != 200)
        throw std::runtime_error("WebTransport CONNECT answered " + std::to_string(client_->status()));
    auto reply = client_->hello(game_server_hello(server_port), CONNECT_TIMEOUT);
    if (!reply) fail("WebTransport hello", reply.error());
    if (reply->find("\"ok\":true") == std::string::npos) throw std::runtime_error("WebTransport hello refused: " + *reply);
}

// Runs only after the constructor finished, so client_ is set here; a constructor that throws
// never reaches this close.
WtTickLink::~WtTickLink() { client_->close(0, ""); }

void WtTickLink::send(std::span<const unsigned char> payload) {
    // A datagram that congestion control refuses is a tick lost, as a game's would be.
    const auto sent = client_->send_frame(server_port_, {reinterpret_cast<const char*>(payload.data()), payload.size()});
    if (!sent) fail("WebTransport send", sent.error());
}

std::optional<std::span<const unsigned char>> WtTickLink::receive(std::chrono::milliseconds wait) {
    auto frame = client_->next_frame(wait);
    if (!frame) {
        // Looked at only when no frame came. The zero wait asks without blocking, which tells an
        // ended session (throws) from a quiet one (nullopt).
        if (client_->wait_end(std::chrono::milliseconds(0))) throw std::runtime_error("the WebTransport session ended");
        return std::nullopt;
    }
    // The payload is used whole, with no prefix to skip as in the WebSocket link. The view
    // returned below lasts until the next frame is moved in.
    received_ = std::move(frame->payload);
    return std::span(reinterpret_cast<const unsigned char*>(received_.data()), received_.size());
}

}  // namespace loss
