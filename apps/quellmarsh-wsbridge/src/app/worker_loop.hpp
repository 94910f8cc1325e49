#pragma once

#include "base/net.hpp"

#include <chrono>

namespace qm {

// Makes what a worker holds from its start, on the thread that builds it:
// the descriptors of its event loop among them, so that running out of them
// is a start-up error rather than an exception on the worker's own thread.
// Throws as Asio does.
void prepare_worker(asio::io_context& context);

// Runs one worker's io_context until it is stopped, giving the memory of a
// spike of connections back once it is over (MemoryReturn). With a busy-poll time,
// the worker does not go to sleep as soon as it has nothing to do: it keeps
// polling its sockets until that long has passed without an event, and only
// then blocks, so that the next datagram or frame needs no wake-up.
void run_worker(asio::io_context& context, std::chrono::microseconds busy_poll);

}  // namespace qm
