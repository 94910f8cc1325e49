/*
 * Compares a resuming hello with the route its session was opened for, and words the refusals;
 * without a world port in the hello, host and login port decide alone.
 */
#include "relay/resumable_sessions.hpp"

namespace qm {

bool route_matches(const ResumeRoute& session, const ClientHello& hello) {
    return hello.host == session.host && hello.login_port == session.login_port &&
           (!hello.world_port || *hello.world_port == session.world_port);
}

std::string_view refusal_text(ResumeRefusal refusal) {
    switch (refusal) {
        case ResumeRefusal::no_such_session: return "resume refused: no such session";
        case ResumeRefusal::route_differs: return "resume refused: route differs";
    }
    return "resume refused";
}

}  // namespace qm
