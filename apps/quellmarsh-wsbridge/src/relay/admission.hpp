#pragma once

#include "relay/connection_state.hpp"
#include "relay/route.hpp"

namespace qm {

// The steps of a connection before it relays, in order: the PROXY header,
// the client's place under its address's limit, TLS, the upgrade, the
// hello and its checks, the host lookup and the reply. The route they
// settle on, or the error that ends the connection (its closing line's).
// A frame of its own, gone before the connection settles down to relay.
Awaitable<Result<Route>> admit(ConnectionState& state);

}  // namespace qm
