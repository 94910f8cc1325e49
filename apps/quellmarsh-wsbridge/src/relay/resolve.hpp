#pragma once

#include "base/net.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm {

// Host lookups block inside getaddrinfo, so they run on a pool of their own:
// one slow name never holds up the threads that run connections.
using BlockingPool = asio::thread_pool;

using LookupResult = Result<std::vector<asio::ip::address>>;
// A blocking lookup of host and port: every address, in the resolver's order.
using HostLookup = LookupResult (*)(const std::string& host, const std::string& port);

// getaddrinfo.
LookupResult system_lookup(const std::string& host, const std::string& port);

struct Resolver {
    BlockingPool* pool = nullptr;
    HostLookup lookup = system_lookup;  // replaced where no name may leave the machine
};

struct LookupWait;

// The host lookup a connection waits for, if any, so that it can stop
// waiting: its answer is then dropped when it comes, since nothing can
// interrupt the lookup itself.
class PendingLookup {
public:
    // The wait ends at once with an error; nothing when no lookup is pending.
    void abandon();

private:
    friend Awaitable<Result<asio::ip::address>> resolve_host(const Resolver&, std::string, std::uint16_t,
                                                             PendingLookup*);
    std::shared_ptr<LookupWait> wait_;
};

// The address a connection's traffic goes to: the first IPv4 address of the
// lookup, else its first address. A literal socket address is taken as is.
// With `pending`, the wait for a lookup can be abandoned through it.
Awaitable<Result<asio::ip::address>> resolve_host(const Resolver& resolver, std::string host,
                                                  std::uint16_t login_port, PendingLookup* pending = nullptr);

}  // namespace qm
