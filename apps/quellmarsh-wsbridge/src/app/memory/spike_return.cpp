#include "app/memory/spike_return.hpp"

#include "base/log.hpp"
#include "relay/loop_data.hpp"

#include <chrono>
#include <utility>

namespace qm {

MemoryReturn::MemoryReturn(asio::io_context& context, LoopData& loop, FreeMemoryTrim& trim)
    : context_(context), loop_(loop), trim_(trim), timer_(context.get_executor()) {}

// Before the io_context goes: the connections it still holds then leave
// without waking this.
MemoryReturn::~MemoryReturn() { loop_.connections.wake_on_change(nullptr); }

void MemoryReturn::start(QuietWatch::Rules rules) {
    watch_ = QuietWatch(rules);
    check_later();
}

QuietWatch::Reading MemoryReturn::reading() const { return {loop_.connections.changes(), loop_.connections.size()}; }

void MemoryReturn::sleep() {
    loop_.connections.wake_on_change([this] { check_later(); });
}

void MemoryReturn::check_later() {
    if (checking_) return;
    checking_ = true;
    timer_.expires_after(CHECK_PERIOD);
    timer_.async_wait([this](const error_code& ec) {
        checking_ = false;
        if (!ec) check();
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
    loop_.buffers.release_cached();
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
        if (states.size() > 0) return free_in_turns(std::move(states));
        trim_.request();
    });
}

}  // namespace qm
