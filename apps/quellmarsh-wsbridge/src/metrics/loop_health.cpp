#include "metrics/loop_health.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

namespace qm {

namespace {

// How often the asker looks for the answers. A loop's answer sets a flag
// rather than posting back: a late one may run when the asker's loop is
// gone (at the end of the process), and a flag it owns a share of is still there.
constexpr auto LOOK_EVERY = std::chrono::milliseconds(5);

}  // namespace

asio::awaitable<std::vector<std::size_t>> loops_not_answering(std::span<asio::io_context* const> loops,
                                                              std::chrono::milliseconds bound) {
    auto answered = std::make_shared<std::vector<std::atomic<bool>>>(loops.size());
    for (std::size_t i = 0; i < loops.size(); ++i)
        asio::post(*loops[i], [answered, i] { (*answered)[i].store(true, std::memory_order_release); });

    const auto all_answered = [&] {
        return std::all_of(answered->begin(), answered->end(),
                           [](const std::atomic<bool>& one) { return one.load(std::memory_order_acquire); });
    };
    asio::steady_timer look(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + bound;
    for (auto now = std::chrono::steady_clock::now(); !all_answered() && now < until;
         now = std::chrono::steady_clock::now()) {
        look.expires_after(std::min<std::chrono::steady_clock::duration>(LOOK_EVERY, until - now));
        co_await look.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::vector<std::size_t> silent;
    for (std::size_t i = 0; i < loops.size(); ++i)
        if (!(*answered)[i].load(std::memory_order_acquire)) silent.push_back(i);
    co_return silent;
}

}  // namespace qm
