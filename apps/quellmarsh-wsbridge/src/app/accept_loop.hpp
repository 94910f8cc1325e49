#pragma once

#include "app/listeners.hpp"
#include "relay/connection.hpp"

#include <memory>

namespace qm {

// Accepts on one worker's listener until it is closed (a stop does that on
// the worker's thread) and runs each connection on that same worker. Reads
// the certificate of the moment from `certificates` (none: plain ws).
Awaitable<void> accept_connections(std::shared_ptr<WorkerListener> listener, SharedState shared,
                                   const TlsCertificates* certificates);

}  // namespace qm
