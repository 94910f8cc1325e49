#include "relay/hosts_file_names.hpp"

#include "relay/hosts_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

bool HostsFileNames::Version::operator==(const Version& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

bool HostsFileNames::lists(std::string_view host) {
    Version now;
    if (struct stat st{}; ::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        now = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    const std::string name = hosts_file_key(host);
    std::lock_guard lock(mutex_);
    if (!(now == version_)) read(now);
    return names_.contains(name);
}

void HostsFileNames::read(const Version& now) {
    version_ = now;
    names_.clear();
    if (now.size < 0) return;
    // Non-blocking: what the stat saw may have been replaced by a FIFO since.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    std::string text;
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buffer[16384];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    names_ = names_in_hosts_file(text);
}

}  // namespace qm
