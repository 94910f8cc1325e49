/*
 * Makes and rotates a pair of certificates, and writes their hashes and expiry times as JSON.
 * make() gives both the same start; each rotate() moves the next one up and puts a fresh one
 * behind it.
 */
#include "app/self_signed_pair.hpp"

#include <fmt/format.h>

namespace qm {

Result<SelfSignedPair> SelfSignedPair::make(Clock::time_point now) {
    auto current = SelfSignedCertificate::make(now);
    if (!current) return std::move(current).error();
    auto next = SelfSignedCertificate::make(now);
    if (!next) return std::move(next).error();
    return SelfSignedPair(std::move(*current), std::move(*next), now + SELF_SIGNED_ROTATION);
}

Result<bool> SelfSignedPair::rotate(Clock::time_point now) {
    const auto due = now + SELF_SIGNED_ROTATION;
    auto made = SelfSignedCertificate::make(now);
    if (!made) return std::move(made).error();
    // Made on day 0, the next one expires near day 13. Rotated on day 6, its turn ends on day 12
    // and it fits; rotated on day 8, it would have to last until day 14.
    const bool next_runs_out = next_.not_after < due;
    if (next_runs_out) {
        auto current = SelfSignedCertificate::make(now);
        if (!current) return std::move(current).error();
        // No member changes before this point, after the last step that can return an error.
        current_ = std::move(*current);
    } else {
        current_ = std::move(next_);
    }
    next_ = std::move(*made);
    due_ = due;
    return next_runs_out;
}

std::string certificate_hashes_json(const SelfSignedPair& pair) {
    const auto entry = [](const SelfSignedCertificate& certificate) {
        return fmt::format(R"({{"sha256":"{}","not_after":"{}"}})", sha256_hex(certificate.sha256),
                           rfc3339(certificate.not_after));
    };
    return fmt::format(R"({{"current":{},"next":{}}})", entry(pair.current()), entry(pair.next()));
}

}  // namespace qm
