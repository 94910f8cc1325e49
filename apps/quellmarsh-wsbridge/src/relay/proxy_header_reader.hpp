#pragma once

#include "base/net.hpp"
#include "protocol/proxy_header.hpp"
#include "relay/worker_buffers.hpp"
#include "transport/transport.hpp"

namespace qm {

// Reads the PROXY protocol header a connection must begin with, within the
// upgrade request's bound, and nothing behind it: what follows (the upgrade
// request, or a TLS handshake) stays in the stream. A header that has only
// partly come costs its bytes and no processor time while it waits: each
// look borrows one of `buffers` and gives it back before the next wait. The
// error is a short reason ("missing header"); `nothing_came` then tells
// whether the stream ended before its first byte.
Awaitable<Result<ProxyHeader>> read_proxy_header(Transport& transport, BufferPool<TcpInput>& buffers,
                                                 bool& nothing_came);

}  // namespace qm
