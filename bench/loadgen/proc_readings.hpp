// What /proc and the scheduler say about the processes under test and
// about the load generator itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

long clock_ticks();

// utime + stime from a stat file (a whole process, or one thread under task/).
double stat_cpu_seconds(const std::string& path);

// Run time in nanoseconds from a task's schedstat: the stat files count
// whole clock ticks, too coarse for the short windows of a bench round.
double schedstat_seconds(const std::string& path);

// Every thread of the process: a baseline runtime spends some of its time
// off the main thread (garbage collection, for one).
double process_cpu_seconds(pid_t pid);

// A "Name:   123 kB" field of /proc/<pid>/status.
long status_kib(pid_t pid, std::string_view field);

long rss_kib(pid_t pid);

long fd_count(pid_t pid);

// The child processes of `pid` now (nginx's workers under its master).
std::vector<pid_t> children_of(pid_t pid);

// The processes whose CPU time, memory and descriptors count as one target's:
// a bridge alone, or a front (nginx: its master and every worker) with the
// bridge behind it.
struct Processes {
    pid_t bridge = 0;
    pid_t front = 0;  // 0: none

    // The front's master and its workers as they are now.
    std::vector<pid_t> front_all() const {
        if (front <= 0) return {};
        auto all = children_of(front);
        all.insert(all.begin(), front);
        return all;
    }
};

template <class F>
double sum_over(const std::vector<pid_t>& pids, F reading) {
    double sum = 0;
    for (const pid_t pid : pids) sum += static_cast<double>(reading(pid));
    return sum;
}

double front_cpu_seconds(const Processes& p);
// A worker that ended between the listing and the reading counts as nothing.
long front_rss_kib(const Processes& p);
long rss_kib(const Processes& p);
long fd_count(const Processes& p);

// The processors a process may run on, as taskset lists them ("0", "0-1").
std::string affinity_text(pid_t pid);

// Whether every thread of the process is blocked in a system call (state S);
// false for a process that is gone.
bool all_threads_asleep(pid_t pid);

double thread_cpu_seconds();

// What one system call costs here and now: the unit that the kernel-heavy
// figures are made of (a virtual machine can make it many times dearer).
double null_syscall_us();

bool pin_this_thread(int cpu);

}  // namespace loadgen
