#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <system_error>

namespace qm {

// What each worker holds from start-up on: its event loop's epoll, eventfd
// and timerfd, and its listener.
inline constexpr std::size_t DESCRIPTORS_PER_WORKER = 4;
// The main thread's event loop (the same three) and its signal pipe.
inline constexpr std::size_t MAIN_THREAD_DESCRIPTORS = 5;

// The error of a start-up step. When descriptors ran out, it says how many
// `workers` need and the open-file limit in force, so that an operator can
// raise the one or lower the other.
Error startup_error(const std::error_code& ec, std::size_t workers);

}  // namespace qm
