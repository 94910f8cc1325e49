/*
 * Reads CPU time, memory, descriptors and thread states of other processes from /proc, and the
 * calling thread's CPU time from the kernel. CPU times are running totals in seconds, so a cost is
 * the difference of two readings. A failed reading is NAN for the /proc CPU times and -1 for a
 * single process's memory or descriptors. The versions taking Processes add the front's processes
 * to the bridge's.
 */
#include "proc_readings.hpp"

#include "common.hpp"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace loadgen {

// Asked once and kept; initialising a static local is thread-safe, which matters as the echo and
// client threads can both get here.
long clock_ticks() {
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks;
}

// User plus system time, counted in clock ticks: 150 + 50 ticks at 100 per second are 2 s. Coarser
// than schedstat, so it serves as the fallback.
double stat_cpu_seconds(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    if (!std::getline(file, line)) return NAN;
    const auto close = line.rfind(')');  // the command name may hold blanks
    if (close == std::string::npos) return NAN;
    // Skips ") ", so that the first token is field 3, the state. Searching from the right also
    // copes with a command name that itself holds a ')'.
    std::istringstream fields(line.substr(close + 2));
    std::string token;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; field <= 15 && fields >> token; ++field) {
        if (field == 14) utime = std::stoull(token);
        if (field == 15) stime = std::stoull(token);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(clock_ticks());
}

// The first number in the file is the time spent on the processor, in nanoseconds; the rest is
// ignored.
double schedstat_seconds(const std::string& path) {
    std::ifstream file(path);
    unsigned long long ns = 0;
    if (!(file >> ns)) return NAN;
    return static_cast<double>(ns) / 1e9;
}

// Sums the threads alive at the moment of reading, in nanosecond resolution. If one of them cannot
// be read, or the sum is 0, the process-wide stat is used instead, so that no partial sum is
// returned.
double process_cpu_seconds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* tasks = ::opendir(dir.c_str())) {
        double sum = 0;
        bool all = true;
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            const double s = schedstat_seconds(dir + "/" + entry->d_name + "/schedstat");
            if (std::isnan(s)) all = false;
            else sum += s;
        }
        ::closedir(tasks);
        if (all && sum > 0) return sum;
    }
    return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
}

// The field name must include its colon, as the rest of the line is parsed right after it:
// std::stol skips the blanks and stops before the unit, so "VmRSS:   5120 kB" gives 5120.
long status_kib(pid_t pid, std::string_view field) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line))
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return -1;
}

long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

// -1 means the directory could not be opened, for instance because the process has ended; 0 is a
// real count.
long fd_count(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    long n = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

// Direct children only, not their descendants.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    const std::string self = std::to_string(pid);
    std::ifstream file("/proc/" + self + "/task/" + self + "/children");
    if (file) {
        for (pid_t child; file >> child;) out.push_back(child);
        return out;
    }
    // A kernel without that file: every process's parent, from its stat.
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            // Process directories are named by their pid, so names that do not start with a digit
            // are other entries of /proc.
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(line.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            // The parent's pid is the field right after the state.
            if (fields >> state >> parent && parent == pid) out.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
        }
        ::closedir(proc);
    }
    return out;
}

double front_cpu_seconds(const Processes& p) { return sum_over(p.front_all(), process_cpu_seconds); }
// A front process that has ended reads as -1; raising that to 0 keeps it from lowering the sum.
long front_rss_kib(const Processes& p) {
    return static_cast<long>(sum_over(p.front_all(), [](pid_t pid) { return std::max(0L, rss_kib(pid)); }));
}
// Pages shared between processes count once in each of them.
long rss_kib(const Processes& p) { return rss_kib(p.bridge) + front_rss_kib(p); }
long fd_count(const Processes& p) {
    return fd_count(p.bridge) +
           static_cast<long>(sum_over(p.front_all(), [](pid_t pid) { return std::max(0L, fd_count(pid)); }));
}

// Writes the allowed processors as ranges: 0, 1, 2 and 5 become "0-2,5".
std::string affinity_text(pid_t pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(pid, sizeof(set), &set) != 0) return "?";
    std::string text;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        if (!text.empty()) text += ",";
        text += std::to_string(cpu);
        // Appended piece by piece: GCC 12 sees a false overlap in "-" + std::to_string(last).
        if (last > cpu) text.append("-").append(std::to_string(last));
        // Continues behind the range just written, so its processors are not listed again.
        cpu = last;
    }
    return text;
}

// True only if at least one thread was read and all those read are in state S. The threads are
// read one after another, not at one instant, which is why Pacer wants two such answers in a row.
bool all_threads_asleep(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (tasks == nullptr) return false;
    bool asleep = true, any = false;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream file(dir + "/" + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(file, line)) continue;  // a thread that has just ended
        const auto close = line.rfind(')');
        any = true;
        // The state letter stands two places after the ')'. The checks for npos and length come
        // first, as they guard the index.
        asleep = asleep && close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
    }
    ::closedir(tasks);
    return any && asleep;
}

// Seconds and microseconds are added up separately; 900000 + 300000 µs simply becomes 1.2 s.
double thread_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Calls getppid, which does next to nothing inside the kernel, and takes CPU time rather than wall
// time, so being preempted does not count as waiting. 0.01 s for the 50000 calls gives 0.2 µs.
double null_syscall_us() {
    constexpr int CALLS = 50'000;
    const double before = thread_cpu_seconds();
    for (int i = 0; i < CALLS; ++i) ::syscall(SYS_getppid);
    return (thread_cpu_seconds() - before) / CALLS * 1e6;
}

// Returns false if the kernel refuses, for instance for a processor this machine does not have.
// Threads started afterwards by this one inherit the pin.
bool pin_this_thread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set) == 0;
}

}  // namespace loadgen
