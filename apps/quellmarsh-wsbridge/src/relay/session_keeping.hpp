#pragma once

#include "base/log_peer.hpp"
#include "relay/connection_limit.hpp"
#include "relay/kept_sessions.hpp"
#include "relay/route.hpp"
#include "relay/session.hpp"

#include <memory>
#include <string>

namespace qm {

struct LoopData;

// The relaying session of a reply that carried `token`, registered for its
// client to resume and attached to `holder`; null if the registry has the
// token already.
std::shared_ptr<SessionHome> register_session(LoopData& loop, const std::string& token, const Route& route,
                                              SessionHolder& holder);

// After the closing line of the client that held it: the session kept for
// the resume window (in `place` under the connection limit), handed to the
// client that resumes it, or gone from the registry.
void settle_session(LoopData& loop, const log::Peer& peer, std::shared_ptr<SessionHome> home,
                    std::unique_ptr<Session>& session, bool keep, ConnectionLimit::Place place);

}  // namespace qm
