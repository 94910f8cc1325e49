/*
 * Runs one worker's cycle of checking and giving back on a single timer. The QuietWatch's verdict
 * on each reading rearms the timer, frees memory first, or leaves the timer off until a connection
 * change wakes it. The trim comes last, since it can return only what has been freed by then.
 */
#include "app/memory_return.hpp"

#include "base/log.hpp"
#include "relay/open_connections.hpp"
#include "relay/worker_buffers.hpp"

#include <chrono>
#include <utility>

namespace qm {

asio::execution_context::id MemoryReturn::id;

MemoryReturn::MemoryReturn(asio::execution_context& context)
    : service(context),
      context_(static_cast<asio::io_context&>(context)),
      connections_(open_connections(context)),
      buffers_(asio::use_service<WorkerBuffers>(context)),
      timer_(context_.get_executor()) {}

void MemoryReturn::start(QuietWatch::Rules rules) {
    watch_ = QuietWatch(rules);
    check_later();
}

void MemoryReturn::shutdown() {
    // Cancelling does not reach a wait whose handler is already queued with success; this flag
    // keeps that handler from checking.
    stopped_ = true;
    connections_.wake_on_change(nullptr);
    timer_.cancel();
}

QuietWatch::Reading MemoryReturn::reading() const { return {connections_.changes(), connections_.size()}; }

void MemoryReturn::sleep() {
    connections_.wake_on_change([this] { check_later(); });
}

void MemoryReturn::check_later() {
    // A change during a pending wait must not set the timer again: expires_after would cancel that
    // wait and put the check off.
    if (checking_ || stopped_) return;
    checking_ = true;
    timer_.expires_after(CHECK_PERIOD);
    timer_.async_wait([this](const error_code& ec) {
        // Cleared before check(), which may call check_later(); left set, no further wait would
        // start.
        checking_ = false;
        if (!ec && !stopped_) check();
    });
}

void MemoryReturn::check() {
    switch (watch_.check(reading(), Clock::now())) {
        case QuietWatch::Verdict::idle: return sleep();
        case QuietWatch::Verdict::wait: return check_later();
        case QuietWatch::Verdict::give_back:
            give_back();
            return check_later();
    }
}

void MemoryReturn::give_back() {
    const auto now = reading();
    watch_.given_back(now, Clock::now());
    ++returns_;
    buffers_.release_cached();
    auto states = FreeDescriptorStates::take(context_);
    QM_DEBUG("giving memory back: {} connections open, {} blocks of closed descriptors to free", now.open,
             states.size());
    free_in_turns(std::move(states));
}

// A few at a time, between the worker's other work; each turn runs behind
// whatever is queued by then, which may still name the blocks.
void MemoryReturn::free_in_turns(FreeDescriptorStates states) {
    asio::post(context_, [this, states = std::move(states)]() mutable {
        states.free(FREED_PER_TURN);
        // 2500 blocks take three turns, of 1024, 1024 and 452, before the trim is requested.
        if (states.size() > 0) return free_in_turns(std::move(states));
        trim_.request();
    });
}

MemoryReturn& start_memory_return(asio::io_context& context) {
    auto& memory = asio::use_service<MemoryReturn>(context);
    memory.start();
    return memory;
}

}  // namespace qm
