#pragma once

#include "protocol/handshake.hpp"
#include "relay/connection_limit.hpp"
#include "relay/resume_token.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace qm {

// What a session was opened for, to hold a resuming hello against.
struct ResumeRoute {
    std::string host;
    std::uint16_t login_port = 0;
    std::uint16_t world_port = 0;  // as relayed: given, or derived from the login port
};

// The same host and login port, and the same world port if the hello names one.
bool route_matches(const ResumeRoute& session, const ClientHello& hello);

// One text for an unknown, an expired and a used token, so that none can be
// told from the others.
enum class ResumeRefusal : std::uint8_t { no_such_session, route_differs };
std::string_view refusal_text(ResumeRefusal refusal);

// Every session whose client holds a token for it, across all workers: from
// its reply on while attached (an old connection the bridge has not yet seen
// drop may still hold it), and for the resume window once detached. Keyed by
// the token's digest; each token works once. The lock is held only for the
// lookup: a Handle (how to reach the session on its own worker, which the
// wiring defines) is only ever used by the caller, outside it. Time comes
// from the caller's worker clock. Thread-safe.
template <class Handle>
class ResumableSessions {
public:
    using time_point = std::chrono::steady_clock::time_point;

    struct Taken {
        Handle handle;
        // The place a detached session kept under the connection limit; the
        // resuming connection holds one of its own, so this one goes when
        // the session is attached to it.
        ConnectionLimit::Place place;
        bool was_detached = false;
    };

    // A session whose reply has carried its token: from now on a client
    // with the token may take it over. false: the digest is taken already.
    bool add(const TokenDigest& token, ResumeRoute route, Handle handle) {
        const std::lock_guard lock(mutex_);
        return entries_.try_emplace(token, Entry{std::move(route), std::move(handle), {}, {}}).second;
    }

    // Its connection dropped without a close: kept until `expires_at`, in
    // `place` under the connection limit. false: it has been taken or removed.
    bool detach(const TokenDigest& token, time_point expires_at, ConnectionLimit::Place place) {
        const std::lock_guard lock(mutex_);
        const auto found = entries_.find(token);
        if (found == entries_.end() || found->second.expires_at) return false;
        found->second.expires_at = expires_at;
        found->second.place = std::move(place);
        ++detached_;
        return true;
    }

    // The session ended as any does (a close from the client, its fault, a
    // policy refusal): its token works no more.
    std::optional<Handle> remove(const TokenDigest& token) {
        std::optional<Entry> entry = extract(token);
        if (!entry) return std::nullopt;
        return std::move(entry->handle);
    }

    // A resuming hello: the session, now the caller's, or the refusal. A
    // route that differs leaves the session where it is, for its own client.
    std::variant<Taken, ResumeRefusal> take(std::string_view token, const ClientHello& hello, time_point now) {
        const TokenDigest digest = digest_of(token);
        std::optional<Entry> entry;
        {
            const std::lock_guard lock(mutex_);
            const auto found = entries_.find(digest);
            // Expired, but not yet swept: as good as gone.
            if (found == entries_.end() || (found->second.expires_at && *found->second.expires_at <= now))
                return ResumeRefusal::no_such_session;
            if (!route_matches(found->second.route, hello)) return ResumeRefusal::route_differs;
            entry = take_out(found);
        }
        return Taken{std::move(entry->handle), std::move(entry->place), entry->expires_at.has_value()};
    }

    // The sweep: detached sessions whose window has passed, gone from here,
    // for the caller to end on their workers.
    std::vector<Handle> expire(time_point now) {
        return take_out_if([now](const Entry& e) { return e.expires_at && *e.expires_at <= now; });
    }
    // The stop: every detached session, to end at once.
    std::vector<Handle> take_detached() {
        return take_out_if([](const Entry& e) { return e.expires_at.has_value(); });
    }

    std::size_t detached() const {
        const std::lock_guard lock(mutex_);
        return detached_;
    }
    std::size_t size() const {
        const std::lock_guard lock(mutex_);
        return entries_.size();
    }

private:
    struct Entry {
        ResumeRoute route;
        Handle handle;
        std::optional<time_point> expires_at;  // set once detached
        ConnectionLimit::Place place;
    };
    // A digest is uniform: its first bytes are as good a hash as any.
    struct DigestHash {
        std::size_t operator()(const TokenDigest& d) const {
            std::size_t h;
            std::memcpy(&h, d.bytes.data(), sizeof h);
            return h;
        }
    };
    struct DigestEqual {
        bool operator()(const TokenDigest& a, const TokenDigest& b) const { return same_digest(a, b); }
    };
    using Map = std::unordered_map<TokenDigest, Entry, DigestHash, DigestEqual>;

    // With the lock held.
    Entry take_out(typename Map::iterator at) {
        if (at->second.expires_at) --detached_;
        Entry entry = std::move(at->second);
        entries_.erase(at);
        return entry;
    }
    std::optional<Entry> extract(const TokenDigest& token) {
        const std::lock_guard lock(mutex_);
        const auto found = entries_.find(token);
        if (found == entries_.end()) return std::nullopt;
        return take_out(found);
    }
    template <class Predicate>
    std::vector<Handle> take_out_if(Predicate matches) {
        std::vector<Entry> gone;
        {
            const std::lock_guard lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                const auto next = std::next(it);
                if (matches(it->second)) gone.push_back(take_out(it));
                it = next;
            }
        }
        // Their places go back here, outside the lock.
        std::vector<Handle> handles;
        handles.reserve(gone.size());
        for (Entry& e : gone) handles.push_back(std::move(e.handle));
        return handles;
    }

    mutable std::mutex mutex_;
    Map entries_;
    std::size_t detached_ = 0;
};

}  // namespace qm
