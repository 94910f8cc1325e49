/*
 * Collects the running process's memory, descriptor, CPU and start-time figures on Linux. The
 * constructor opens the two /proc entries and works out the start time once; read() then goes
 * through both descriptors again and asks the kernel for limits and usage. The directory's file
 * offset is state shared between calls, so overlapping reads would spoil each other's count.
 */
#include "metrics/process_stats.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace qm {

namespace {

std::string read_text(const char* path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double seconds_of(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Field 22 of /proc/self/stat (clock ticks after boot) on the wall clock. The
// boot time comes from the clocks, not /proc/stat, which a sandboxed service
// (systemd's ProcSubset=pid) cannot read.
double start_time_seconds() {
    const std::string stat = read_text("/proc/self/stat");
    // The command name may hold blanks and parentheses; the fields follow the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips the ')' and the blank after it, so the first word extracted is field 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    const double ticks = std::strtod(field.c_str(), nullptr);
    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return 0;
    // Both clocks are read together, so their difference is the wall time of boot: 1000000 less
    // 5000 gives 995000, and 20000 ticks at 100 a second make the start 995200.
    const double boot_time = seconds_of(CLOCK_REALTIME) - seconds_of(CLOCK_BOOTTIME);
    return boot_time + ticks / static_cast<double>(ticks_per_second);
}

std::uint64_t resident_bytes(int statm) {
    char text[256];
    // Reading at offset 0 needs no rewind between calls; one byte is kept for the terminator.
    const auto n = ::pread(statm, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    text[n] = '\0';
    std::istringstream fields(text);
    std::uint64_t size_pages = 0, resident_pages = 0;
    if (!(fields >> size_pages >> resident_pages)) return 0;
    return resident_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The entries of the open directory, "." and ".." aside.
std::uint64_t entries(int directory) {
    // The last listing left the offset at the end; without the rewind the next would count
    // nothing.
    if (::lseek(directory, 0, SEEK_SET) != 0) return 0;
    alignas(dirent64) char buffer[8192];
    std::uint64_t count = 0;
    // Each call returns a batch of variable-length records, stepped over by d_reclen. Zero (the
    // end) and a negative result (an error) both stop the loop, keeping the count so far.
    for (ssize_t n; (n = ::getdents64(directory, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
            at += entry->d_reclen;
        }
    }
    return count;
}

}  // namespace

ProcessStatsReader::ProcessStatsReader()
    : statm_(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)),
      descriptors_(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      start_time_seconds_(start_time_seconds()) {}

ProcessStatsReader::~ProcessStatsReader() {
    if (statm_ >= 0) ::close(statm_);
    if (descriptors_ >= 0) ::close(descriptors_);
}

ProcessStats ProcessStatsReader::read() {
    ProcessStats stats;
    if (statm_ >= 0) stats.resident_memory_bytes = resident_bytes(statm_);
    // The count includes the reader's own two descriptors.
    if (descriptors_ >= 0) stats.open_fds = entries(descriptors_);
    // This is the soft limit, the one at which opening fails.
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) stats.max_fds = limit.rlim_cur;
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) == 0) {
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        stats.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    stats.start_time_seconds = start_time_seconds_;
    return stats;
}

}  // namespace qm
