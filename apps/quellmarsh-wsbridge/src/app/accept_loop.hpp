#pragma once

#include "app/listeners.hpp"
#include "relay/connection.hpp"

#include <memory>

namespace qm {

// What every worker's accept loop shares.
struct AcceptShared {
    // The certificate of the moment for each new connection; none: plain ws.
    const TlsCertificates* certificates = nullptr;
    SharedRepeatedWarning failures;
    // Connections refused for the limit on open connections: their closing lines.
    SharedRepeatedWarning refusals{log::Level::info};
};

// Accepts on one worker's listener until it is closed (a stop does that on
// the worker's thread) and runs each connection on that same worker, whose
// LoopData `loop` is.
Awaitable<void> accept_connections(std::shared_ptr<WorkerListener> listener, LoopData& loop,
                                   AcceptShared& accepting);

}  // namespace qm
