#include "app/descriptor_needs.hpp"

#include <sys/resource.h>


#include <fmt/format.h>

namespace qm {

namespace {

std::string open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "unlimited";
    return std::to_string(limit.rlim_cur);
}

}  // namespace

Error startup_error(const std::error_code& ec, std::size_t workers) {
    Error error = Error::from(ec);
    if (!out_of_descriptors(ec)) return error;
    return Error(fmt::format("{}; {} workers need {} descriptors ({} each: an epoll, an eventfd and a timerfd for "
                             "its event loop, and its listener), the main thread {} more and the standard "
                             "streams 3; the open-file limit is {} (--workers sets how many)",
                             error.outermost(), workers, workers * DESCRIPTORS_PER_WORKER, DESCRIPTORS_PER_WORKER,
                             MAIN_THREAD_DESCRIPTORS, open_file_limit()));
}

}  // namespace qm
