#pragma once

#include "base/net.hpp"

#include <chrono>
#include <cstddef>
#include <functional>

namespace qm {

class Workers;

// How a stop ended.
enum class Stopped {
    all_ended,  // every open connection ended within the grace period
    cut_off,    // some were still open at its end and got their closing lines then
};

// How long each part of a stop takes.
struct StopTiming {
    // From the first signal until the listeners close: balancers take that
    // long to stop sending new clients.
    std::chrono::seconds drain_delay{0};
    // Over which the connections are told to go, evenly.
    std::chrono::seconds close_spread{0};
    // What the last of them gets to end, from its close.
    std::chrono::seconds grace{5};
};

// What the stop asks of the rest of the bridge, in this order.
struct StopSteps {
    // At the first signal, before anything else: the bridge stops being
    // ready for new clients, though it accepts them while it drains.
    std::function<void()> stopping;
    // Once the drain delay is over.
    std::function<void()> stop_accepting;
};

// The bridge's answer to SIGTERM and SIGINT, on the accept loop's
// io_context. The first signal says the bridge is stopping, goes on
// accepting for the drain delay, then stops accepting, logs how many
// connections are open, ends every one of them as a stop does (spread over
// the close spread) and waits for them until the grace period after the
// spread is over; then the io_context is stopped. A second signal ends the
// process at once, killed by that signal.
class GracefulStop {
public:
    GracefulStop(asio::io_context& context, Workers& workers, StopTiming timing, StopSteps steps);
    GracefulStop(const GracefulStop&) = delete;
    GracefulStop& operator=(const GracefulStop&) = delete;

    // How the stop ended, once the io_context has stopped.
    Stopped outcome() const { return outcome_; }

private:
    void on_first_signal();
    void on_drained();
    void on_counted(std::size_t open);
    void on_worker_emptied();
    void on_deadline();
    void on_cut_off(std::size_t open);
    void finish(Stopped outcome);
    // Runs `step` on every worker; each posts back what it found with `reply`.
    template <class Step, class Reply>
    void on_each_worker(Step step, Reply reply);

    asio::io_context& context_;
    Workers& workers_;
    StopTiming timing_;
    StopSteps steps_;
    asio::signal_set signals_;
    // The drain delay's end, then the grace period's.
    asio::steady_timer deadline_;
    // Touched on the accept loop's thread only.
    std::size_t replies_ = 0;
    std::size_t counted_ = 0;
    std::size_t emptied_ = 0;
    bool cutting_off_ = false;
    bool finished_ = false;
    Stopped outcome_ = Stopped::all_ended;
};

}  // namespace qm
