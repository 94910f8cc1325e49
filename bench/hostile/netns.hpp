// A network namespace of the bench's own (loopback up, nothing else), and a
// way to run code on a thread inside it: sockets stay in the namespace they
// were made in. Also the resolver files a bridge inside it is given.
#pragma once

#include "testkit/netns.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace hostile {

// The test kit's namespace, also known to remove_leftovers_now().
class NetworkNamespace {
public:
    explicit NetworkNamespace(std::string name);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    const std::string& name() const { return namespace_.name(); }
    std::string path() const { return namespace_.path(); }

    // Runs `body` on a new thread joined to the namespace and waits for it;
    // an exception it throws comes back out here.
    void run(const std::function<void()>& body) const { testkit::in_network_namespace(path(), body); }

private:
    testkit::NetworkNamespace namespace_;
};

// resolv.conf (nameserver 127.0.0.1), nsswitch.conf (hosts: files dns) and
// a hosts file that lists localhost and listed.test, in a scratch directory
// removed with the object.
class ResolverFiles {
public:
    ResolverFiles();
    ~ResolverFiles();
    ResolverFiles(const ResolverFiles&) = delete;
    ResolverFiles& operator=(const ResolverFiles&) = delete;

    // file, the path it is bound over
    std::vector<std::pair<std::string, std::string>> overlays() const;

private:
    std::string dir_;
};

// For a signal handler: the namespace and resolver files currently made,
// taken down without running a program. Async-signal-safe.
void remove_leftovers_now();

}  // namespace hostile
