/*
 * Moves a forked child into a network namespace and binds files over system paths. The constructor
 * formats the id maps in the parent, which leaves enter() with system calls alone. The network is
 * joined first, and lay_overlays() follows only when there are overlays.
 */
#include "testkit/child_namespaces.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace testkit {

namespace {

bool write_proc_file(const char* path, const std::string& text) noexcept {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return written;
}

}  // namespace

// For user 1000 the map is "1000 1000 1": one id, the same inside and outside.
ChildNamespaces::ChildNamespaces(std::string netns, std::vector<std::pair<std::string, std::string>> overlays)
    : netns_(std::move(netns)), overlays_(std::move(overlays)),
      uid_map_(std::to_string(::getuid()) + " " + std::to_string(::getuid()) + " 1"),
      gid_map_(std::to_string(::getgid()) + " " + std::to_string(::getgid()) + " 1") {}

const char* ChildNamespaces::enter() const noexcept {
    if (!netns_.empty()) {
        const int fd = ::open(netns_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return netns_.c_str();
        ::close(fd);
    }
    return overlays_.empty() ? nullptr : lay_overlays();
}

const char* ChildNamespaces::lay_overlays() const noexcept {
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "unshare";
        // Without privileges, the kernel accepts a gid_map only once setgroups is denied.
        if (!write_proc_file("/proc/self/setgroups", "deny")) return "/proc/self/setgroups";
        if (!write_proc_file("/proc/self/uid_map", uid_map_)) return "/proc/self/uid_map";
        if (!write_proc_file("/proc/self/gid_map", gid_map_)) return "/proc/self/gid_map";
    }
    // Otherwise the binds below could spread to the parent's mount namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "make mounts private";
    for (const auto& [file, path] : overlays_)
        if (::mount(file.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return path.c_str();
    return nullptr;
}

}  // namespace testkit
