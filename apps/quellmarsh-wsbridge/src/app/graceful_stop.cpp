#include "app/graceful_stop.hpp"

#include "app/bridge.hpp"
#include "base/log.hpp"
#include "relay/loop_data.hpp"

#include <unistd.h>

#include <csignal>

namespace qm {

namespace {

// What the process would have done without a handler, so that whoever sent
// the signal sees it as the cause.
[[noreturn]] void die_by(int signo) {
    QM_WARN("second signal: exiting at once");
    std::signal(signo, SIG_DFL);
    std::raise(signo);
    ::_exit(128 + signo);
}

}  // namespace

GracefulStop::GracefulStop(asio::io_context& context, Workers& workers, StopTiming timing, StopSteps steps)
    : context_(context),
      workers_(workers),
      timing_(timing),
      steps_(std::move(steps)),
      signals_(context, SIGTERM, SIGINT),
      deadline_(context) {
    signals_.async_wait([this](const error_code& ec, int) {
        if (!ec) on_first_signal();
    });
}

template <class Step, class Reply>
void GracefulStop::on_each_worker(Step step, Reply reply) {
    replies_ = 0;
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        LoopData& loop = workers_.loop(i);
        asio::post(workers_.at(i), [this, &loop, step, reply] {
            const std::size_t found = step(loop.connections);
            asio::post(context_, [this, reply, found] { (this->*reply)(found); });
        });
    }
}

void GracefulStop::on_first_signal() {
    steps_.stopping();
    signals_.async_wait([](const error_code& ec, int signo) {
        if (!ec) die_by(signo);
    });
    if (timing_.drain_delay.count() == 0) return on_drained();
    QM_INFO("stopping: accepting for {} s more while balancers take the bridge out", timing_.drain_delay.count());
    deadline_.expires_after(timing_.drain_delay);
    deadline_.async_wait([this](const error_code& ec) {
        if (!ec) on_drained();
    });
}

void GracefulStop::on_drained() {
    steps_.stop_accepting();
    // Counted before anything is closed, so that this line comes before the
    // closing lines of the connections the stop ends.
    on_each_worker([](OpenConnections& open) { return open.size(); }, &GracefulStop::on_counted);
}

void GracefulStop::on_counted(std::size_t open) {
    counted_ += open;
    if (++replies_ < workers_.size()) return;
    QM_INFO("shutting down: {} open connections", counted_);

    // The last close goes out by the end of the spread and gets the whole
    // grace from there.
    deadline_.expires_after(timing_.close_spread + timing_.grace);
    deadline_.async_wait([this](const error_code& ec) {
        if (!ec) on_deadline();
    });
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        LoopData& loop = workers_.loop(i);
        asio::post(workers_.at(i), [this, &loop] {
            // Nobody comes back to a bridge that stops: its kept sessions end now.
            loop.kept.end_all();
            loop.connections.stop_all(timing_.close_spread,
                                              [this] { asio::post(context_, [this] { on_worker_emptied(); }); });
        });
    }
}

void GracefulStop::on_worker_emptied() {
    // Once cutting off, only the workers' answers to that may end the stop:
    // until each has answered, one may still post here.
    if (cutting_off_ || ++emptied_ < workers_.size()) return;
    finish(Stopped::all_ended);
}

void GracefulStop::on_deadline() {
    if (finished_) return;
    cutting_off_ = true;
    counted_ = 0;
    on_each_worker([](OpenConnections& open) { return open.cut_off(); }, &GracefulStop::on_cut_off);
}

void GracefulStop::on_cut_off(std::size_t open) {
    counted_ += open;
    if (++replies_ < workers_.size()) return;
    finish(counted_ == 0 ? Stopped::all_ended : Stopped::cut_off);
}

void GracefulStop::finish(Stopped outcome) {
    finished_ = true;
    outcome_ = outcome;
    deadline_.cancel();
    context_.stop();
}

}  // namespace qm
