#pragma once

#include "app/self_signed_certificate.hpp"
#include "base/error.hpp"

#include <chrono>
#include <string>

namespace qm {

// The self-signed certificate WebTransport serves now and the one that
// follows it, made ahead so that pages can learn its hash before it is used.
// Each serves SELF_SIGNED_ROTATION as the next one, then as much again as
// the current one, and is still valid a day after that.
class SelfSignedPair {
public:
    using Clock = std::chrono::system_clock;

    static Result<SelfSignedPair> make(Clock::time_point now);

    const SelfSignedCertificate& current() const { return current_; }
    const SelfSignedCertificate& next() const { return next_; }
    // When the next one takes over.
    Clock::time_point due() const { return due_; }

    // The next one becomes the current one and a new next one is made. Were
    // the next one to run out before its turn ends (the clock jumped ahead
    // by days), the current one is made anew too. On failure nothing changes.
    // Says whether the current one was made anew.
    Result<bool> rotate(Clock::time_point now);

private:
    SelfSignedPair(SelfSignedCertificate current, SelfSignedCertificate next, Clock::time_point due)
        : current_(std::move(current)), next_(std::move(next)), due_(due) {}

    SelfSignedCertificate current_;
    SelfSignedCertificate next_;
    Clock::time_point due_;
};

// What /webtransport/certificate-hashes answers:
// {"current":{"sha256":"<hex>","not_after":"<RFC 3339>"},"next":{...}}.
std::string certificate_hashes_json(const SelfSignedPair& pair);

}  // namespace qm
