/*
 * Runs every transport's exchange at the same time through one bridge, with two threads per
 * transport: a game server in the bridge's namespace and a client in the client's. The server
 * thread opens its socket and passes the port through a promise, so the client connects only once
 * there is a port to name. Each thread writes only its own elements of vectors sized before the
 * threads start, so they need no lock, and the results are read after the joins.
 */
#include "tick_case.hpp"

#include "udp_tick_link.hpp"

#include "testkit/netns.hpp"

#include <future>
#include <thread>

namespace loss {

namespace {

// The error of a side that failed, or the empty string.
template <class F>
std::string capture(F&& work) {
    // An exception leaving a thread's function would terminate the process; kept as text, it lets
    // the other sides finish.
    try {
        work();
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

std::vector<TransportTicks> run_tick_case(const TickCaseOptions& options) {
    const Bridge bridge(options.binary, options.bridge_netns, options.bridge_address, options.transports,
                        options.bridge_args, options.bridge_log);

    std::vector<TransportTicks> results;
    for (const Transport t : options.transports) results.push_back(TransportTicks{t, TickLog(0), TickLog(0), {}});

    TickPlan server_plan = options.plan;
    // The client has a connect and a handshake to make before its first tick.
    server_plan.first_tick_wait = std::chrono::milliseconds(15'000);

    std::vector<std::thread> sides;
    std::vector<std::string> server_errors(results.size()), client_errors(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Shared by both threads, because the promise must outlive this pass of the loop.
        auto port = std::make_shared<std::promise<std::uint16_t>>();
        sides.emplace_back([&, i, port] {
            server_errors[i] = capture([&] {
                testkit::in_network_namespace(options.bridge_netns, [&] {
                    UdpTickLink server;
                    port->set_value(server.port());
                    results[i].upstream = exchange_ticks(server, server_plan);
                });
            });
        });
        sides.emplace_back([&, i, port] {
            auto server_port = port->get_future();
            // The client holds the promise too, so a server that fails before setting its port
            // shows up as this timeout, not as a broken promise.
            if (server_port.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
                client_errors[i] = "no game server";
                return;
            }
            client_errors[i] = capture([&] {
                const std::uint16_t p = server_port.get();
                testkit::in_network_namespace(options.client_netns, [&] {
                    const auto client =
                        connect_client(results[i].transport, options.bridge_address.c_str(), bridge, p);
                    results[i].downstream = exchange_ticks(*client, options.plan);
                });
            });
        });
    }
    for (auto& side : sides) side.join();

    for (std::size_t i = 0; i < results.size(); ++i) {
        auto& error = results[i].error;
        if (!client_errors[i].empty()) error = "client: " + client_errors[i];
        if (!server_errors[i].empty()) error += (error.empty() ? "" : "; ") + ("game server: " + server_errors[i]);
        // A side that never ran still expected its ticks: none of them came.
        if (results[i].upstream.expected() == 0) results[i].upstream = TickLog(options.plan.count);
        if (results[i].downstream.expected() == 0) results[i].downstream = TickLog(options.plan.count);
    }
    return results;
}

}  // namespace loss
