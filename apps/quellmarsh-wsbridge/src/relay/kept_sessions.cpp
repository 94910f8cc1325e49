#include "relay/kept_sessions.hpp"

#include "base/log.hpp"
#include "relay/loop_data.hpp"
#include "relay/open_connections.hpp"

#include <algorithm>

namespace qm {

KeptSessions::KeptSessions(LoopData& loop) : loop_(loop) {}

void KeptSessions::hand_over(std::shared_ptr<SessionHome> home, DeliverSession deliver) {
    LoopData& loop = home->loop;
    asio::post(loop.executor, [home = std::move(home), deliver = std::move(deliver)]() mutable {
        give(home, std::move(deliver));
    });
}

// On the home's worker. The session's path ends first: its wait gives up,
// and only then is its socket free to go.
void KeptSessions::give(const std::shared_ptr<SessionHome>& home, DeliverSession deliver) {
    if (home->attached) {
        home->taker = std::move(deliver);
        return home->attached->hand_over();
    }
    if (!home->detached) return deliver(nullptr);
    home->taker = std::move(deliver);
    home->detached->leave(true);
}

void KeptSessions::keep(const std::shared_ptr<SessionHome>& home, std::unique_ptr<Session> session,
                        ConnectionLimit::Place place, std::chrono::seconds window) {
    const auto expires_at = loop_.clock.now() + window;
    home->detached = std::make_unique<DetachedSession>(std::move(session), loop_.shared.input_budget.get(),
                                                       loop_.metrics, expires_at,
                                                       [this, home] { path_ended(home); });
    kept_.push_back(home);
    // false: a resuming connection has it already, and its hand-over is on its way here.
    (void)loop_.shared.resumable->detach(home->digest, expires_at, std::move(place));
    if (!sweeping_) {
        sweeping_ = true;
        if (!sweep_timer_) sweep_timer_.emplace(loop_.executor);
        sweep_later();
    }
}

void KeptSessions::sweep_later() {
    sweep_timer_->expires_after(OpenConnections::SWEEP_PERIOD);
    sweep_timer_->async_wait([this](const error_code& ec) {
        if (!ec) sweep();
    });
}

void KeptSessions::sweep() {
    const auto now = loop_.clock.now();
    // end() only closes sockets: none leaves the list while it is walked.
    for (const auto& home : std::vector(kept_))
        if (home->detached && !home->taker && home->detached->expires_at() <= now) end(home, true);
    if (kept_.empty()) {
        sweeping_ = false;
        return;
    }
    if (sweep_timer_) sweep_later();
}

void KeptSessions::end_all() {
    for (const auto& home : std::vector(kept_))
        if (home->detached && !home->taker) end(home, false);
}

void KeptSessions::end(const std::shared_ptr<SessionHome>& home, bool expired) {
    // Not there: a resuming connection has taken it, and its hand-over is on its way.
    if (!loop_.shared.resumable->remove(home->digest)) return;
    if (expired) loop_.metrics.sessions_expired.add();
    QM_INFO("kept session {} {}", fingerprint(home->digest), expired ? "expired" : "ended by the stop");
    home->detached->leave(false);
}

void KeptSessions::path_ended(const std::shared_ptr<SessionHome>& home) {
    // Called from within the session's own callback: it goes after that.
    asio::post(loop_.executor, [this, home] {
        auto detached = std::move(home->detached);
        forget(*home);
        if (auto deliver = std::exchange(home->taker, nullptr)) {
            Session& session = detached->session();
            return deliver(std::make_unique<MovingSession>(session.route(), session.release(), detached->take_held()));
        }
        if (detached->failure()) {
            if (loop_.shared.resumable->remove(home->digest))
                QM_WARN("kept session {} ended: {}", fingerprint(home->digest),
                        log::escaped_chain(*detached->failure()));
        }
    });
}

void KeptSessions::forget(const SessionHome& home) {
    std::erase_if(kept_, [&](const auto& kept) { return kept.get() == &home; });
}

void KeptSessions::close() {
    sweep_timer_.reset();
    sweeping_ = true;
    for (const auto& home : kept_) {
        if (loop_.shared.resumable) (void)loop_.shared.resumable->remove(home->digest);
        home->detached.reset();
        home->taker = nullptr;
    }
    kept_.clear();
}

}  // namespace qm
