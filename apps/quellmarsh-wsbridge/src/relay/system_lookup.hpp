#pragma once

#include "base/net.hpp"

#include <functional>
#include <string>
#include <vector>

namespace qm {

using LookupResult = Result<std::vector<asio::ip::address>>;
// A blocking lookup of host and port: every address, in the resolver's
// order. Called on lookup threads, several at once.
using HostLookup = std::function<LookupResult(const std::string& host, const std::string& port)>;

// getaddrinfo, so the system's own rules apply: /etc/nsswitch.conf and its
// modules, /etc/hosts, resolv.conf, the address order of /etc/gai.conf.
// An asynchronous resolver library would need no threads, but it reads
// /etc/hosts and resolv.conf by itself, knows no NSS module nor gai.conf,
// and words its failures in its own way.
LookupResult system_lookup(const std::string& host, const std::string& port);

}  // namespace qm
