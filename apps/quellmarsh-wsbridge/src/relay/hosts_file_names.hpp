#pragma once

#include <sys/types.h>

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace qm {

// Whether the hosts file lists a name, as the file reads now: each question
// costs a stat, and the file is read again only when that shows it changed.
// A file that cannot be read, or is no regular file (a FIFO would block its
// reader), lists nothing. Thread-safe.
class HostsFileNames {
public:
    explicit HostsFileNames(std::string path = "/etc/hosts") : path_(std::move(path)) {}

    bool lists(std::string_view host);

private:
    // What tells one version of the file from the next.
    struct Version {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = -1;
        timespec modified{};
        bool operator==(const Version& other) const;
    };
    void read(const Version& now);

    const std::string path_;
    std::mutex mutex_;
    Version version_;
    std::unordered_set<std::string> names_;
};

}  // namespace qm
