#pragma once

// Network namespaces of a test's own, made and removed with ip(8): whatever
// is reached in one exists nowhere else. Sockets stay in the namespace they
// were made in, so code runs inside one on a thread of its own.

#include <functional>
#include <string>

namespace testkit {

// Runs ip(8) with `args`; throws with what it said when it fails.
void ip(const std::string& args);

// Joins the calling thread to the namespace at `path` (such as
// /run/netns/NAME); throws when it cannot.
void join_network_namespace(const std::string& path);

// Runs `work` on a new thread joined to the namespace at `path` and waits
// for it; an exception it throws comes back out here.
void in_network_namespace(const std::string& path, const std::function<void()>& work);

// A namespace with nothing but its loopback, up. Throws when namespaces
// cannot be made here.
class NetworkNamespace {
public:
    explicit NetworkNamespace(std::string name);
    // Removes it; what fails goes to standard error (remove() throws it).
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const std::string& name() const { return name_; }
    std::string path() const { return "/run/netns/" + name_; }

    // Removes it now; once only, later calls do nothing.
    void remove();

private:
    std::string name_;
    bool added_ = false;
};

}  // namespace testkit
