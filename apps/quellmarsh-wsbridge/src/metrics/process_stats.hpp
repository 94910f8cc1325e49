#pragma once

#include "metrics/exposition.hpp"

namespace qm {

// The process's own figures, read from /proc and getrusage through
// descriptors opened once: a scrape while every descriptor is taken needs
// no new one to read them. A figure that cannot be read stays 0.
class ProcessStatsReader {
public:
    ProcessStatsReader();
    ~ProcessStatsReader();
    ProcessStatsReader(const ProcessStatsReader&) = delete;
    ProcessStatsReader& operator=(const ProcessStatsReader&) = delete;

    // One reader at a time.
    ProcessStats read();

private:
    int statm_ = -1;        // /proc/self/statm, read again from its start
    int descriptors_ = -1;  // /proc/self/fd, listed again from its start
    double start_time_seconds_ = 0;
};

}  // namespace qm
