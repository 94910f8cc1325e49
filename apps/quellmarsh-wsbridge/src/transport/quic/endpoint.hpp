#pragma once

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/socket_address.hpp"
#include "transport/quic/quic_connection.hpp"
#include "transport/quic/server_credentials.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace qm::quic {

struct EndpointSettings {
    SocketAddress listen;
    std::chrono::milliseconds idle_timeout{30'000};
    // From a client's first Initial to handshake_done().
    std::chrono::milliseconds handshake_timeout{10'000};
    // This worker's index: the first byte of every connection ID it issues,
    // so that a packet that lands on another worker's socket finds its way.
    std::uint8_t worker_index = 0;
    // Read once per new connection; outlives the endpoint.
    const CurrentCredentials* credentials = nullptr;
};

// What an endpoint has counted since it opened, for metrics and tests.
struct EndpointCounts {
    std::uint64_t refused = 0;             // new connections the acceptor refused
    std::uint64_t version_negotiations = 0;
    std::uint64_t handed_over = 0;         // packets posted to the worker whose connection they are for
    std::uint64_t taken_over = 0;          // packets another worker posted here
};

class EndpointImpl;

// A worker's QUIC endpoint: one UDP socket on the listen address
// (SO_REUSEPORT, as every worker binds the same one) served by the worker's
// own io_context, and the server connections whose IDs it issued. Every
// call but stop() is made on that io_context's thread.
class Endpoint {
public:
    // Binds the socket; an error names the address. Nothing is received
    // before start().
    static Result<std::unique_ptr<Endpoint>> open(asio::io_context& context, const EndpointSettings& settings,
                                                  Acceptor& acceptor);
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    ~Endpoint();

    // Every worker's endpoint, indexed by worker index (this one among
    // them). Set on each before any starts, and left alone after: a packet
    // for a connection of another worker is posted, copied, to its owner.
    void set_siblings(std::span<Endpoint* const> endpoints);
    void start();

    // The graceful stop, from any thread: no new connections from now on;
    // the open ones are closed by the layer above, and once they are gone,
    // or at `deadline`, the socket closes and `done` is called on the
    // endpoint's thread.
    void stop(std::chrono::steady_clock::time_point deadline, std::function<void()> done = {});

    // The bound address (the port the kernel chose for port 0).
    const SocketAddress& local_address() const;
    // Connections not yet freed, closing and draining ones among them.
    std::size_t connection_count() const;
    const EndpointCounts& counts() const;

private:
    explicit Endpoint(std::unique_ptr<EndpointImpl> impl);
    friend class EndpointImpl;

    std::unique_ptr<EndpointImpl> impl_;
};

}  // namespace qm::quic
