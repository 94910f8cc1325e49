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

// The bridge's answer to SIGTERM and SIGINT, on the accept loop's
// io_context. The first signal stops accepting, logs how many connections
// are open, ends every one of them as a stop does and waits for them for up
// to the grace period; then the io_context is stopped. A second signal ends
// the process at once, killed by that signal.
class GracefulStop {
public:
    GracefulStop(asio::io_context& context, Workers& workers, std::chrono::seconds grace,
                 std::function<void()> stop_accepting);
    GracefulStop(const GracefulStop&) = delete;
    GracefulStop& operator=(const GracefulStop&) = delete;

    // How the stop ended, once the io_context has stopped.
    Stopped outcome() const { return outcome_; }

private:
    void on_first_signal();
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
    std::chrono::seconds grace_;
    std::function<void()> stop_accepting_;
    asio::signal_set signals_;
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
