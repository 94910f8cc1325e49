/*
 * Opens, starts and stops one QUIC endpoint per worker, all on one address. open_webtransport()
 * must succeed first: it opens them one at a time on their workers' loops, then gives each the
 * list of all. start_webtransport() then sets them going, and stop_webtransport() hands a deadline
 * to those that exist.
 */
#include "app/webtransport_endpoints.hpp"

#include "app/bridge.hpp"
#include "relay/open_connections.hpp"

#include <algorithm>
#include <future>
#include <vector>

namespace qm {

quic::EndpointSettings endpoint_settings(const SocketAddress& listen, const ConnectionPolicy& policy,
                                         const quic::CurrentCredentials& credentials, std::size_t worker) {
    using std::chrono::milliseconds;
    // QUIC's own idle timeout must not end a session before --idle-timeout
    // and the sweep behind it have; without one, QUIC's usual 30 s.
    const milliseconds idle =
        policy.idle_timeout.count() == 0
            ? milliseconds(30'000)
            : std::chrono::duration_cast<milliseconds>(policy.idle_timeout + 4 * OpenConnections::SWEEP_PERIOD);
    const milliseconds handshake =
        policy.handshake_timeout.count() == 0 ? milliseconds(10'000) : policy.handshake_timeout;
    // The settings hold a pointer to `credentials`, not a copy, so that object must outlive
    // whatever uses them.
    return {.listen = listen,
            .idle_timeout = idle,
            .handshake_timeout = handshake,
            .worker_index = static_cast<std::uint8_t>(worker),
            .credentials = &credentials};
}

Result<void> open_webtransport(Workers& workers, const SocketAddress& listen, const ConnectionPolicy& policy,
                               const quic::CurrentCredentials& credentials) {
    // The worker's index is passed as one byte: 256 workers use 0 to 255, and one more would wrap
    // to 0.
    if (workers.size() > 256) return Error("WebTransport serves at most 256 workers (--workers)");
    std::vector<quic::Endpoint*> endpoints;
    SocketAddress bound = listen;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        // Every worker binds the address the first one got, as port 0 asks the kernel for one.
        auto settings = endpoint_settings(bound, policy, credentials, i);
        std::promise<Result<void>> opened;
        Worker& worker = workers.worker(i);
        // The lambda refers to locals of this turn of the loop, which is sound only because get()
        // below blocks until it has run. The workers' loops must therefore be running already, on
        // threads other than this one.
        asio::post(workers.at(i), [&] { opened.set_value(worker.open_webtransport(settings)); });
        if (auto result = opened.get_future().get(); !result)
            return std::move(result).error().context(fmt::format("the QUIC endpoint of worker {}", i + 1));
        endpoints.push_back(worker.endpoint());
        bound = worker.endpoint()->local_address();
    }
    // Done after the loop, when the list is complete; each endpoint finds itself in it too.
    for (auto* endpoint : endpoints) endpoint->set_siblings(endpoints);
    return {};
}

void start_webtransport(Workers& workers) {
    // The pointer is used without a null check, so every worker must have an open endpoint by now.
    for (std::size_t i = 0; i < workers.size(); ++i)
        asio::post(workers.at(i), [endpoint = workers.worker(i).endpoint()] { endpoint->start(); });
}

void stop_webtransport(Workers& workers, std::chrono::steady_clock::time_point deadline) {
    for (std::size_t i = 0; i < workers.size(); ++i)
        if (auto* endpoint = workers.worker(i).endpoint()) endpoint->stop(deadline);
}

}  // namespace qm
