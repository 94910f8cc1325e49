#pragma once

#include "base/net.hpp"
#include "relay/host_lookups.hpp"
#include "relay/hosts_file_names.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qm {

struct Resolver {
    HostLookups* lookups = nullptr;
    // Names the hosts file lists, looked up on threads of their own: a flood
    // of names that a dead name server holds can take every thread of
    // `lookups`, and these need none of its time. Both or neither.
    HostsFileNames* hosts_file = nullptr;
    HostLookups* listed_lookups = nullptr;
};

struct LookupWait;

// The host lookup a connection waits for, if any, so that it can stop
// waiting: the lookup itself cannot be interrupted, and goes on for any
// other connection that waits for the same name.
class PendingLookup {
public:
    // The wait ends at once with `reason`, or with "lookup abandoned"
    // without one; nothing when no lookup is pending.
    void abandon(std::optional<Error> reason = std::nullopt);

private:
    friend Awaitable<Result<asio::ip::address>> resolve_host(const Resolver&, std::string, std::uint16_t,
                                                             PendingLookup*);
    std::shared_ptr<LookupWait> wait_;
};

// The address of `host` when it is a literal IP address, which never
// reaches the resolver.
std::optional<asio::ip::address> literal_address(const std::string& host, std::uint16_t login_port);

// The address a connection's traffic goes to: the first IPv4 address of the
// lookup, else its first address. A literal socket address is taken as is.
// With `pending`, the wait for a lookup can be abandoned through it.
Awaitable<Result<asio::ip::address>> resolve_host(const Resolver& resolver, std::string host,
                                                  std::uint16_t login_port, PendingLookup* pending = nullptr);

}  // namespace qm
