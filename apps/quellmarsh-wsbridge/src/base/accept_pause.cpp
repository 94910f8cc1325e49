#include "base/accept_pause.hpp"

#include <cerrno>

namespace qm {

bool AcceptPause::needed_after(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    const int error = ec.value();
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

Awaitable<void> AcceptPause::wait() {
    asio::steady_timer timer(co_await asio::this_coro::executor, longest_);
    // Gone from here before the timer goes, even when the accept loop is
    // destroyed mid-wait with its io_context.
    struct Registered {
        AcceptPause& pause;
        ~Registered() {
            std::lock_guard lock(pause.mutex_);
            pause.timer_ = nullptr;
            pause.waiting_.store(false, std::memory_order_relaxed);
        }
    };
    {
        std::lock_guard lock(mutex_);
        timer_ = &timer;
        waiting_.store(true, std::memory_order_relaxed);
    }
    Registered registered{*this};
    co_await timer.async_wait(use_tuple);
}

void AcceptPause::connection_ended() {
    // A load first: every connection's end passes here, from every worker.
    if (!waiting_.load(std::memory_order_relaxed) || !waiting_.exchange(false, std::memory_order_relaxed)) return;
    std::lock_guard lock(mutex_);
    if (timer_ == nullptr) return;
    // The timer is touched on the accept loop's thread only. While timer_
    // is set its wait, and so its io_context, is alive; a handler that
    // finds the wait over by the time it runs does nothing.
    asio::post(timer_->get_executor(), [self = shared_from_this()] {
        std::lock_guard lock(self->mutex_);
        if (self->timer_ != nullptr) self->timer_->cancel();
    });
}

}  // namespace qm
