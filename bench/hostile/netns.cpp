#include "netns.hpp"

#include "support.hpp"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace hostile {

namespace {

// What a signal handler needs to take the namespace and the resolver files
// down: a signal cannot reach the objects that own them.
char g_current_path[256] = "";
char g_resolver_dir[256] = "";
constexpr const char* RESOLVER_FILES[] = {"resolv.conf", "nsswitch.conf", "hosts"};

void run_ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (const int error = ::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ); error != 0) {
        errno = error;
        fail_errno("run ip");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command;
        for (const auto& a : args) command += a + " ";
        fail("failed: " + command);
    }
}

}  // namespace

NetworkNamespace::NetworkNamespace(std::string name) : name_(std::move(name)) {
    run_ip({"netns", "add", name_});
    std::snprintf(g_current_path, sizeof g_current_path, "%s", path().c_str());
    try {
        run_ip({"-n", name_, "link", "set", "lo", "up"});
    } catch (...) {
        run_ip({"netns", "del", name_});
        g_current_path[0] = '\0';
        throw;
    }
}

NetworkNamespace::~NetworkNamespace() {
    try {
        run_ip({"netns", "del", name_});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hostile_bench: %s\n", e.what());
    }
    g_current_path[0] = '\0';
}

void join_network_namespace(const std::string& path) {
    Fd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) fail_errno("join " + path);
}

void NetworkNamespace::run(const std::function<void()>& body) const {
    std::exception_ptr failure;
    std::thread inside([&] {
        try {
            join_network_namespace(path());
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    inside.join();
    if (failure) std::rethrow_exception(failure);
}

void remove_leftovers_now() {
    if (g_current_path[0] != '\0') {
        ::umount2(g_current_path, MNT_DETACH);
        ::unlink(g_current_path);
    }
    if (g_resolver_dir[0] != '\0') {
        const int dir = ::open(g_resolver_dir, O_RDONLY | O_DIRECTORY);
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
