#pragma once

#include "base/net.hpp"

#include <memory>
#include <span>
#include <vector>

namespace qm {

// A listener that lives on one worker's io_context.
using WorkerListener = tcp::acceptor::rebind_executor<Executor>::other;

// A listening socket on `context`: non-blocking, close-on-exec, address
// reuse before bind, the kernel's largest backlog.
Result<tcp::acceptor> bind_listener(asio::io_context& context, const tcp::endpoint& endpoint);

// One listener per worker, all on `endpoint`, so that each worker accepts
// for itself and no connection is handed from thread to thread. With more
// than one worker they share the port through SO_REUSEPORT and the kernel
// spreads new connections over them; port 0 takes a free port once and
// binds every listener to it. A port anyone else holds fails the bind, as
// with a listener of its own.
Result<std::vector<std::shared_ptr<WorkerListener>>> bind_worker_listeners(
    std::span<asio::io_context* const> workers, const tcp::endpoint& endpoint);

}  // namespace qm
