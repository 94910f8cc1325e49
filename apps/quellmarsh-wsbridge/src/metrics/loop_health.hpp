#pragma once

#include "base/net.hpp"

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

namespace qm {

// Asks each of `loops` to run a small task and waits up to `bound` for all of
// them, on the caller's executor and without blocking it. Returns the
// indexes of the loops that did not answer in time, in order.
asio::awaitable<std::vector<std::size_t>> loops_not_answering(std::span<asio::io_context* const> loops,
                                                              std::chrono::milliseconds bound);

}  // namespace qm
