/*
 * Drives one worker's event loop, sleeping or busy-polling for events. open_webtransport() opens
 * the QUIC endpoint on that loop with the worker as its acceptor, and accept() then hands new
 * connections to the relay together with the loop's data.
 */
#include "app/worker_loop.hpp"

#include "relay/wt_connection.hpp"

namespace qm {

Worker::Worker(FreeMemoryTrim& trim) : memory_(loop_.context(), loop_.data(), trim) {}

Result<void> Worker::open_webtransport(const quic::EndpointSettings& settings) {
    auto opened = quic::Endpoint::open(loop_.context(), settings, *this);
    if (!opened) return std::move(opened).error();
    endpoint_ = std::move(*opened);
    return {};
}

quic::ConnectionEvents* Worker::accept(quic::Connection& connection) {
    return accept_webtransport(connection, loop_.data());
}

void Worker::run(std::chrono::microseconds busy_poll) {
    asio::io_context& context = loop_.context();
    memory_.start();
    if (busy_poll.count() == 0) {
        context.run();
        return;
    }
    using Clock = std::chrono::steady_clock;
    // Blocks for the first event, then spins while events keep coming.
    while (context.run_one() != 0) {
        // Each event restarts the clock: with 50 µs, the loop blocks again after 50 µs without
        // one.
        auto last_event = Clock::now();
        while (!context.stopped() && Clock::now() - last_event < busy_poll)
            if (context.poll() != 0) last_event = Clock::now();
    }
}

}  // namespace qm
