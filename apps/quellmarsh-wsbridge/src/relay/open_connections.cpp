#include "relay/open_connections.hpp"

#include <algorithm>
#include <utility>

namespace qm {

OpenConnections::OpenConnections(const Executor& executor, const WorkerClock& clock)
    : clock_(clock), sweep_timer_(std::in_place, executor), now_(clock.now()), spread_timer_(std::in_place, executor) {}

void OpenConnections::close() {
    sweep_timer_.reset();
    spread_timer_.reset();
    sweeping_ = true;  // and never started again
    // Those that own themselves go now; what they still wait for goes with the io_context.
    for (OpenConnection* connection = first_; connection != nullptr;) {
        OpenConnection* next = connection->next_;
        if (connection->owns_itself_) delete connection;
        connection = next;
    }
}

void OpenConnections::add(OpenConnection& connection) {
    connection.next_ = first_;
    if (first_ != nullptr) first_->prev_ = &connection;
    first_ = &connection;
    ++size_;
    changed();
    if (!sweeping_ && connection.has_deadlines()) {
        sweeping_ = true;
        now_ = clock_.now();
        sweep_later();
    }
}

void OpenConnections::sweep_later() {
    sweep_timer_->expires_after(SWEEP_PERIOD);
    sweep_timer_->async_wait([this](const error_code& ec) {
        if (!ec) sweep();
    });
}

void OpenConnections::sweep() {
    now_ = clock_.now();
    // A connection's deadline only closes sockets and queues completions, so
    // none leaves the list while it is walked.
    for (OpenConnection* connection = first_; connection != nullptr; connection = connection->next_)
        connection->check_deadlines(now_);
    // An idle worker does not wake up: the next connection starts it again.
    if (size_ == 0)
        sweeping_ = false;
    else
        sweep_later();
}

void OpenConnections::remove(OpenConnection& connection) {
    if (spread_.next_to_stop == &connection) spread_.next_to_stop = connection.next_;
    if (connection.prev_ != nullptr)
        connection.prev_->next_ = connection.next_;
    else
        first_ = connection.next_;
    if (connection.next_ != nullptr) connection.next_->prev_ = connection.prev_;
    --size_;
    changed();
    if (size_ == 0 && all_ended_) std::exchange(all_ended_, nullptr)();
}

void OpenConnections::changed() {
    ++changes_;
    if (wake_) std::exchange(wake_, nullptr)();
}

void OpenConnections::stop_all(Clock::duration spread, std::function<void()> all_ended) {
    all_ended_ = std::move(all_ended);
    const std::size_t ticks = std::min<std::size_t>(size_, static_cast<std::size_t>(spread / SPREAD_TICK));
    if (ticks > 1) {
        spread_ = {first_, size_, 0, ticks, 0, spread / ticks, clock_.now()};
        return stop_next_batch();
    }
    // Stopping only closes sockets and so queues the connections'
    // completions: none leaves the list while it is walked.
    for (OpenConnection* connection = first_; connection != nullptr; connection = connection->next_) connection->stop();
    if (size_ == 0 && all_ended_) std::exchange(all_ended_, nullptr)();
}

// Batch k ends with connection ceil(k * total / ticks), at (k - 1) periods
// from the start; connections that ended by themselves meanwhile are simply
// not there to stop, so the last batch still goes out on time.
void OpenConnections::stop_next_batch() {
    SpreadStop& spread = spread_;
    ++spread.ticks_done;
    const std::size_t due = (spread.ticks_done * spread.total + spread.ticks - 1) / spread.ticks;
    // As in stop_all: a stop leaves the connection in the list for now.
    for (; spread.stopped < due && spread.next_to_stop != nullptr; ++spread.stopped) {
        OpenConnection& connection = *spread.next_to_stop;
        spread.next_to_stop = connection.next_;
        connection.stop();
    }
    if (spread.next_to_stop == nullptr || spread.ticks_done == spread.ticks) {
        spread = {};
        return;
    }
    spread_timer_->expires_after(spread.started + spread.period * static_cast<Clock::rep>(spread.ticks_done) -
                                 clock_.now());
    spread_timer_->async_wait([this](const error_code& ec) {
        if (!ec) stop_next_batch();
    });
}

std::size_t OpenConnections::cut_off() {
    all_ended_ = nullptr;
    spread_ = {};
    if (spread_timer_) spread_timer_->cancel();
    for (OpenConnection* connection = first_; connection != nullptr; connection = connection->next_)
        connection->cut_off();
    return size_;
}

}  // namespace qm
