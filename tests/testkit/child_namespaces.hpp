#pragma once

// What a child process does between fork and exec to run inside a network
// namespace of the test's and with files laid over system files (a hosts
// file, say) in a mount namespace of its own. Everything is made before the
// fork: another thread may hold the allocator's lock at that moment, so the
// child makes system calls only.

#include <string>
#include <utility>
#include <vector>

namespace testkit {

class ChildNamespaces {
public:
    // `netns`: a file such as /run/netns/NAME, empty for the parent's own;
    // `overlays`: (file, the path it is bound over).
    ChildNamespaces(std::string netns, std::vector<std::pair<std::string, std::string>> overlays);

    // In the child: joins and lays them (inside a user namespace of its own
    // when not root). Returns the step that failed, errno telling why, or
    // nullptr when all went well.
    const char* enter() const noexcept;

private:
    const char* lay_overlays() const noexcept;

    std::string netns_;
    std::vector<std::pair<std::string, std::string>> overlays_;
    std::string uid_map_, gid_map_;
};

}  // namespace testkit
