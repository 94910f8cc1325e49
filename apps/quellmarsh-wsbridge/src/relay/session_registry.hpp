#pragma once

#include "relay/resumable_sessions.hpp"

#include <memory>

namespace qm {

struct SessionHome;

// Every session a client holds a token for, across the workers; each entry
// says where its session lives.
using SessionRegistry = ResumableSessions<std::shared_ptr<SessionHome>>;

}  // namespace qm
