#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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

// What `max_connections` full connections need with `workers`, above what
// the soft limit `open_file_limit` allows: nothing when they fit (or there
// is no cap), else the warning that says so.
std::optional<std::string> descriptor_shortfall(std::uint64_t open_file_limit, std::uint32_t max_connections,
                                                std::size_t workers);

// The soft open-file limit in force; nullopt when there is none.
std::optional<std::uint64_t> soft_open_file_limit();

}  // namespace qm
