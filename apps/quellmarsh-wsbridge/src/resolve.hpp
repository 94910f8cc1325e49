#pragma once

#include "net.hpp"

#include <cstdint>
#include <string>

namespace qm {

// Host lookups block inside getaddrinfo, so they run on a pool of their own:
// one slow name never holds up the threads that run connections.
using BlockingPool = asio::thread_pool;

// The address a connection's traffic goes to: the first IPv4 address of the
// lookup, else its first address. A literal socket address is taken as is.
asio::awaitable<Result<asio::ip::address>> resolve_host(BlockingPool& pool, std::string host,
                                                        std::uint16_t login_port);

}  // namespace qm
