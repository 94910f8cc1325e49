#include "app/worker_loop.hpp"

#include "app/memory_return.hpp"

namespace qm {

// The memory return's timer brings the reactor with it.
void prepare_worker(asio::io_context& context) { asio::use_service<MemoryReturn>(context); }

void run_worker(asio::io_context& context, std::chrono::microseconds busy_poll) {
    start_memory_return(context);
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
