#pragma once

#include "base/net.hpp"
#include "relay/connection_limit.hpp"
#include "relay/detached_session.hpp"
#include "relay/moving_session.hpp"
#include "relay/resume_token.hpp"
#include "relay/worker_clock.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qm {

struct LoopData;

// Where a session's resumed connection gets it: on the worker that resumes,
// null when the session ended first.
using DeliverSession = std::function<void(std::unique_ptr<MovingSession>)>;

// A connection relaying a session that a client holds a token for: asked to
// give it up to a connection that resumes it.
class SessionHolder {
public:
    // Closes the client with 1001 and hands the session to the home's taker.
    virtual void hand_over() = 0;

protected:
    ~SessionHolder() = default;
};

// Where a registered session lives: its worker, and there either the
// connection relaying it or the session kept detached. All but the worker
// and the digest are touched on that worker's thread only.
struct SessionHome {
    SessionHome(LoopData& home_loop, const TokenDigest& token) : loop(home_loop), digest(token) {}

    LoopData& loop;
    const TokenDigest digest;
    SessionHolder* attached = nullptr;
    std::unique_ptr<DetachedSession> detached;
    // A resuming connection waiting for the attached connection to let go.
    DeliverSession taker;
};

// The sessions detached on one worker, while their window runs: the sweep
// ends those whose window has passed, a stop ends them all. One thread only.
class KeptSessions {
public:
    using Clock = WorkerClock::Clock;

    explicit KeptSessions(LoopData& loop);
    KeptSessions(const KeptSessions&) = delete;
    KeptSessions& operator=(const KeptSessions&) = delete;

    // The session behind a home taken from the registry, from any thread:
    // `deliver` is called on the home's worker, once it has let it go.
    static void hand_over(std::shared_ptr<SessionHome> home, DeliverSession deliver);

    // Keeps the relaying connection's session, in `place` under the
    // connection limit, until `window` has passed.
    void keep(const std::shared_ptr<SessionHome>& home, std::unique_ptr<Session> session,
              ConnectionLimit::Place place, std::chrono::seconds window);

    // Ends the detached sessions whose window has passed, as the periodic
    // sweep does: for a test that has moved the worker's clock on.
    void sweep();
    // The graceful stop: every one ends at once.
    void end_all();
    // The worker goes: its sessions go now, while its io_context is there.
    void close();

    std::size_t size() const { return kept_.size(); }

private:
    using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

    static void give(const std::shared_ptr<SessionHome>& home, DeliverSession deliver);
    void sweep_later();
    // Its window over, or the stop: gone from the registry, then ended.
    void end(const std::shared_ptr<SessionHome>& home, bool expired);
    // Its path has ended (after a UDP error, an end or a hand-over).
    void path_ended(const std::shared_ptr<SessionHome>& home);
    void forget(const SessionHome& home);

    LoopData& loop_;
    std::vector<std::shared_ptr<SessionHome>> kept_;
    std::optional<Timer> sweep_timer_;
    bool sweeping_ = false;
};

}  // namespace qm
