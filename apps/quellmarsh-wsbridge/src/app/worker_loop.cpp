#include "app/worker_loop.hpp"

namespace qm {

Worker::Worker(FreeMemoryTrim& trim) : memory_(loop_.context(), loop_.data(), trim) {}

void Worker::run(std::chrono::microseconds busy_poll) {
    asio::io_context& context = loop_.context();
    memory_.start();
    if (busy_poll.count() == 0) {
        context.run();
        return;
    }
    using Clock = std::chrono::steady_clock;
    // Blocks for the first event, then spins while events keep coming.
    while (context.run_one() != 0) {
        auto last_event = Clock::now();
        while (!context.stopped() && Clock::now() - last_event < busy_poll)
            if (context.poll() != 0) last_event = Clock::now();
    }
}

}  // namespace qm
