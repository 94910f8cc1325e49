#pragma once

#include "app/memory/allocator_trim.hpp"
#include "app/memory/spike_return.hpp"
#include "base/net.hpp"
#include "relay/loop_data.hpp"
#include "transport/quic/endpoint.hpp"

#include <chrono>
#include <memory>

namespace qm {

// One worker: its event loop, what the loop keeps for its connections (the
// LoopData the relay sees) and, beside it, what only the bridge's own
// running of it needs: the return of a spike's memory. With WebTransport
// on, it has a QUIC endpoint of its own too, and answers it for every new
// QUIC connection.
class Worker final : private quic::Acceptor {
public:
    // Makes what a worker holds from its start, on the thread that builds it:
    // the descriptors of its event loop among them, so that running out of
    // them is a start-up error rather than an exception on the worker's own
    // thread. Throws as Asio does. `trim` is the process's, and outlives it.
    explicit Worker(FreeMemoryTrim& trim);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    asio::io_context& context() { return loop_.context(); }
    LoopData& data() { return loop_.data(); }
    const MemoryReturn& memory() const { return memory_; }

    // Binds this worker's QUIC endpoint, which starts with start_webtransport().
    Result<void> open_webtransport(const quic::EndpointSettings& settings);
    // None while WebTransport is off.
    quic::Endpoint* endpoint() { return endpoint_.get(); }

    // Runs the worker's io_context until it is stopped, giving the memory of
    // a spike of connections back once it is over. With a busy-poll time,
    // the worker does not go to sleep as soon as it has nothing to do: it
    // keeps polling its sockets until that long has passed without an event,
    // and only then blocks, so that the next datagram or frame needs no wake-up.
    void run(std::chrono::microseconds busy_poll);

private:
    quic::ConnectionEvents* accept(quic::Connection& connection) override;

    // Declared first, so gone last: the endpoint and the memory return go
    // before the io_context, which goes before the LoopData.
    WorkerContext loop_;
    MemoryReturn memory_;
    std::unique_ptr<quic::Endpoint> endpoint_;
};

}  // namespace qm
