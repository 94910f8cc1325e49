/*
 * Runs the ip command through a shell and moves threads between network namespaces. A
 * NetworkNamespace is created and deleted with ip(), and other code enters it by its path, through
 * a short-lived thread.
 */
#include "testkit/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

namespace testkit {

void ip(const std::string& args) {
    constexpr const char* IP = "/usr/sbin/ip";
    if (::access(IP, X_OK) != 0) throw std::runtime_error(std::string(IP) + " is missing");
    FILE* pipe = ::popen((std::string(IP) + " " + args + " 2>&1").c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen ip");
    std::string said;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) said += line;
    // The output is read to its end first, so the child never blocks on a full pipe.
    if (::pclose(pipe) != 0) throw std::runtime_error("ip " + args + ": " + said);
}

void join_network_namespace(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!joined) throw std::runtime_error("cannot join " + path);
}

void in_network_namespace(const std::string& path, const std::function<void()>& work) {
    std::exception_ptr failure;
    // setns() moves only the calling thread, so the caller stays where it was. An exception
    // leaving a thread's function would end the process, hence the hand-over through `failure`,
    // read after join().
    std::thread([&] {
        try {
            join_network_namespace(path);
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

NetworkNamespace::NetworkNamespace(std::string name) : name_(std::move(name)) {
    ip("netns add " + name_);
    added_ = true;
    try {
        ip("-n " + name_ + " link set dev lo up");
    } catch (...) {
        // A constructor that throws gets no destructor call, so the namespace is deleted here.
        remove();
        throw;
    }
}

NetworkNamespace::~NetworkNamespace() {
    try {
        remove();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

void NetworkNamespace::remove() {
    if (!added_) return;
    // Cleared first, so the destructor does not repeat a deletion that failed.
    added_ = false;
    ip("netns del " + name_);
}

}  // namespace testkit
