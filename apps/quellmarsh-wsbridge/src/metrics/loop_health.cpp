#include "metrics/loop_health.hpp"

#include <memory>

namespace qm {

namespace {

// Touched on the asking executor only. Late answers may come after the ask
// is over, or never (a loop that is stopped drops its task), so they hold
// nothing that belongs to it: the timer is reached only while it waits.
struct Answers {
    std::vector<bool> answered;
    std::size_t missing = 0;
    asio::steady_timer* waiting = nullptr;
};

}  // namespace

asio::awaitable<std::vector<std::size_t>> loops_not_answering(std::span<asio::io_context* const> loops,
                                                              std::chrono::milliseconds bound) {
    const auto asker = co_await asio::this_coro::executor;
    asio::steady_timer deadline(asker, bound);
    auto answers = std::make_shared<Answers>();
    answers->answered.assign(loops.size(), false);
    answers->missing = loops.size();
    answers->waiting = &deadline;
    for (std::size_t i = 0; i < loops.size(); ++i)
        asio::post(*loops[i], [answers, asker, i] {
            asio::post(asker, [answers, i] {
                if (answers->answered[i]) return;
                answers->answered[i] = true;
                if (--answers->missing == 0 && answers->waiting) answers->waiting->cancel();
            });
        });
    if (answers->missing != 0) co_await deadline.async_wait(asio::as_tuple(asio::use_awaitable));
    answers->waiting = nullptr;
    std::vector<std::size_t> silent;
    for (std::size_t i = 0; i < loops.size(); ++i)
        if (!answers->answered[i]) silent.push_back(i);
    co_return silent;
}

}  // namespace qm
