/*
 * Works out how many file descriptors the bridge needs and words the messages for when the
 * open-file limit is too low, either after a start-up step failed or ahead of time from the
 * connection cap.
 */
#include "app/descriptor_needs.hpp"

#include <sys/resource.h>

#include <fmt/format.h>

namespace qm {

namespace {

std::string open_file_limit() {
    const auto limit = soft_open_file_limit();
    return limit ? std::to_string(*limit) : "unlimited";
}

// Beside the workers' and the main thread's own: the standard streams.
constexpr std::size_t STANDARD_STREAMS = 3;

}  // namespace

// Errors other than running out of descriptors come back without the added advice.
Error startup_error(const std::error_code& ec, std::size_t workers) {
    Error error = Error::from(ec);
    if (!out_of_descriptors(ec)) return error;
    return Error(fmt::format("{}; {} workers need {} descriptors ({} each: an epoll, an eventfd and a timerfd for "
                             "its event loop, and its listener), the main thread {} more and the standard "
                             "streams 3; the open-file limit is {} (--workers sets how many)",
                             error.outermost(), workers, workers * DESCRIPTORS_PER_WORKER, DESCRIPTORS_PER_WORKER,
                             MAIN_THREAD_DESCRIPTORS, open_file_limit()));
}

std::optional<std::string> descriptor_shortfall(std::uint64_t open_file_limit, std::uint32_t max_connections,
                                                std::size_t workers) {
    if (max_connections == 0) return std::nullopt;
    // With 4 workers this is 4 * 4 + 5 + 3 = 24.
    const std::uint64_t own = workers * DESCRIPTORS_PER_WORKER + MAIN_THREAD_DESCRIPTORS + STANDARD_STREAMS;
    // Widened before doubling, so a large 32-bit cap can't wrap. A cap of 1000 with 4 workers
    // needs 2024, and a limit of exactly that passes.
    const std::uint64_t needed = 2 * std::uint64_t{max_connections} + own;
    if (open_file_limit >= needed) return std::nullopt;
    // The last figure turns the sum round: a limit of 1024 less 24 leaves room for 500
    // connections. At or below `own` it is 0, as the unsigned subtraction would otherwise wrap.
    return fmt::format("the open-file limit {} is below the {} descriptors that --max-connections {} needs (two per "
                       "connection, and {} for {} workers and the main thread): past about {} connections, accepts "
                       "fail; raise the limit (LimitNOFILE=, ulimit -n) or lower --max-connections",
                       open_file_limit, needed, max_connections, own, workers,
                       open_file_limit > own ? (open_file_limit - own) / 2 : 0);
}

std::optional<std::uint64_t> soft_open_file_limit() {
    rlimit limit{};
    // A failed query gives nullopt as well, the same answer as for an infinite limit.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return limit.rlim_cur;
}

}  // namespace qm
