#include "netns.hpp"

#include "support.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace hostile {

namespace {

// What a signal handler needs to take the namespace and the resolver files
// down: a signal cannot reach the objects that own them.
char g_current_path[256] = "";
char g_resolver_dir[256] = "";
constexpr const char* RESOLVER_FILES[] = {"resolv.conf", "nsswitch.conf", "hosts"};

}  // namespace

NetworkNamespace::NetworkNamespace(std::string name) : namespace_(std::move(name)) {
    std::snprintf(g_current_path, sizeof g_current_path, "%s", path().c_str());
}

NetworkNamespace::~NetworkNamespace() {
    try {
        namespace_.remove();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hostile_bench: %s\n", e.what());
    }
    g_current_path[0] = '\0';
}

void remove_leftovers_now() {
    // The namespace is mounted on this file, and a mount point cannot be unlinked before it is
    // unmounted.
    if (g_current_path[0] != '\0') {
        ::umount2(g_current_path, MNT_DETACH);
        ::unlink(g_current_path);
    }
    if (g_resolver_dir[0] != '\0') {
        const int dir = ::open(g_resolver_dir, O_RDONLY | O_DIRECTORY);
        // rmdir takes only an empty directory, so the files go first.
        for (const char* file : RESOLVER_FILES) ::unlinkat(dir, file, 0);
        ::close(dir);
        ::rmdir(g_resolver_dir);
    }
}

ResolverFiles::ResolverFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-hostile-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail_errno("mkdtemp");
    dir_ = pattern;
    std::snprintf(g_resolver_dir, sizeof g_resolver_dir, "%s", dir_.c_str());
    std::ofstream(dir_ + "/" + RESOLVER_FILES[0]) << "nameserver 127.0.0.1\n";
    std::ofstream(dir_ + "/" + RESOLVER_FILES[1]) << "hosts: files dns\n";
    std::ofstream(dir_ + "/" + RESOLVER_FILES[2]) << "127.0.0.1 localhost\n127.0.0.1 listed.test\n";
}

ResolverFiles::~ResolverFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    g_resolver_dir[0] = '\0';
}

std::vector<std::pair<std::string, std::string>> ResolverFiles::overlays() const {
    return {{dir_ + "/" + RESOLVER_FILES[0], "/etc/resolv.conf"},
            {dir_ + "/" + RESOLVER_FILES[1], "/etc/nsswitch.conf"},
            {dir_ + "/" + RESOLVER_FILES[2], "/etc/hosts"}};
}

}  // namespace hostile
