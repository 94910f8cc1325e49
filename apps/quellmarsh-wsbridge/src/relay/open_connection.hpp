#pragma once

#include "relay/worker_clock.hpp"

namespace qm {

class OpenConnections;

// What a worker's sweep, limits and stop see of one open connection,
// whichever transport brought it: a WebSocket connection, a WebTransport
// session. It joins its worker's OpenConnections as it is made and leaves
// as it goes.
class OpenConnection {
public:
    using Clock = WorkerClock::Clock;

    OpenConnection(const OpenConnection&) = delete;
    OpenConnection& operator=(const OpenConnection&) = delete;

    // A graceful stop: no new work; the client is told the bridge goes away.
    virtual void stop() = 0;
    // The stop's grace period is over: the connection's closing line is out
    // now, and whatever it still waits for is abandoned.
    virtual void cut_off() = 0;

protected:
    OpenConnection() = default;
    // Connections that own themselves are deleted through it when their worker goes.
    virtual ~OpenConnection() = default;

private:
    friend class OpenConnections;

    virtual bool has_deadlines() const = 0;
    // From the worker's sweep: ends what has run out of time, pings the quiet.
    virtual void check_deadlines(Clock::time_point now) = 0;

    // Made to delete itself as it ends, or to go with its worker.
    bool owns_itself_ = false;
    OpenConnection* prev_ = nullptr;
    OpenConnection* next_ = nullptr;

protected:
    void own_itself() { owns_itself_ = true; }
    bool owns_itself() const { return owns_itself_; }
};

}  // namespace qm
