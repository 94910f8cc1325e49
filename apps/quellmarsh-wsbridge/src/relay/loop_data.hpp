#pragma once

#include "base/accept_pause.hpp"
#include "base/repeated_warning.hpp"
#include "base/net.hpp"
#include "metrics/counters.hpp"
#include "policy/connection_policy.hpp"
#include "relay/address_refusals.hpp"
#include "relay/connection_limit.hpp"
#include "relay/kept_sessions.hpp"
#include "relay/open_connections.hpp"
#include "relay/per_address_limit.hpp"
#include "relay/resolve.hpp"
#include "relay/session_registry.hpp"
#include "relay/worker_buffers.hpp"
#include "relay/worker_clock.hpp"
#include "transport/tls_write_scratch.hpp"
#include "websocket/input_budget.hpp"

#include <memory>

namespace qm {

// What every connection of the bridge shares, whichever worker it is on.
struct SharedState {
    std::shared_ptr<const ConnectionPolicy> policy;
    Resolver resolver;
    std::shared_ptr<ws::InputBudget> input_budget = {};  // none: no bound beyond each message's own
    // None: no limit. With one, the connection was let in by taking a place
    // in it, and gives it back as it ends.
    std::shared_ptr<ConnectionLimit> limit = {};
    // None: no limit per client address. With one, the connection takes a
    // place in it once its client's address is known.
    std::shared_ptr<PerAddressLimit> per_address = {};
    // The lines of those the per-address limit refuses, summarised per address.
    std::shared_ptr<AddressRefusals> address_refusals = std::make_shared<AddressRefusals>();
    // None: no resume window. With one, every relaying session is registered
    // under its token, and kept there while detached.
    std::shared_ptr<SessionRegistry> resumable = {};
};

// What one worker keeps for all its connections, in one place: each
// connection holds a reference to it, not copies of what it holds. Touched
// on the worker's thread only, but for the counters, which others read, and
// the accept pause, which connections end from any thread.
struct LoopData {
    explicit LoopData(const Executor& worker_executor)
        : executor(worker_executor), connections(worker_executor, clock), kept(*this) {}
    LoopData(const LoopData&) = delete;
    LoopData& operator=(const LoopData&) = delete;

    Executor executor;
    // Given before the worker's first connection, fixed from then on.
    SharedState shared;
    WorkerClock clock;
    ConnectionCounters metrics;
    WorkerBuffers buffers;
    TlsWriteScratch tls_scratch;
    // Its accept loop waits here while descriptors run out, until one of its connections ends.
    std::shared_ptr<AcceptPause> accept_pause = std::make_shared<AcceptPause>();
    OpenConnections connections;
    // The sessions detached on this worker while their window runs.
    KeptSessions kept;
    // The lines of QUIC connections refused for the connection limit, summarised.
    RepeatedWarning wt_refusals;
};

// A worker's io_context and its LoopData, taken down in the one order that
// is safe: the timers while the context is there, then the context with the
// connections it still holds, which leave the LoopData as they go.
class WorkerContext {
public:
    // Throws as Asio does, when the event loop's descriptors cannot be had.
    WorkerContext()
        : context_(std::make_unique<asio::io_context>(1)),
          data_(std::make_unique<LoopData>(context_->get_executor())) {}
    ~WorkerContext() {
        data_->connections.close();
        data_->kept.close();
        context_.reset();
    }
    WorkerContext(const WorkerContext&) = delete;
    WorkerContext& operator=(const WorkerContext&) = delete;

    asio::io_context& context() { return *context_; }
    LoopData& data() { return *data_; }

private:
    std::unique_ptr<asio::io_context> context_;
    std::unique_ptr<LoopData> data_;
};

}  // namespace qm
