#include "relay/session_keeping.hpp"

#include "base/log.hpp"
#include "relay/loop_data.hpp"

namespace qm {

std::shared_ptr<SessionHome> register_session(LoopData& loop, const std::string& token, const Route& route,
                                              SessionHolder& holder) {
    const TokenDigest digest = digest_of(token);
    auto home = std::make_shared<SessionHome>(loop, digest);
    home->attached = &holder;
    // 128 random bits: a digest already there is not a case to handle.
    if (!loop.shared.resumable->add(digest, ResumeRoute{route.host, route.login_port, route.world_port}, home))
        return nullptr;
    return home;
}

void settle_session(LoopData& loop, const log::Peer& peer, std::shared_ptr<SessionHome> home,
                    std::unique_ptr<Session>& session, bool keep, ConnectionLimit::Place place) {
    home->attached = nullptr;
    auto taker = std::exchange(home->taker, nullptr);
    if (!keep) {
        (void)loop.shared.resumable->remove(home->digest);
        if (taker) taker(nullptr);
        return;
    }
    if (taker) {
        const Route& route = session->route();
        const int descriptor = session->release();
        return taker(std::make_unique<MovingSession>(route, descriptor, nullptr));
    }
    const auto window = loop.shared.policy->resume_window;
    loop.kept.keep(home, std::move(session), std::move(place), window);
    QM_PEER_INFO(peer, "session kept for {}s for its client to resume (token {})", window.count(),
                 fingerprint(home->digest));
}

}  // namespace qm
