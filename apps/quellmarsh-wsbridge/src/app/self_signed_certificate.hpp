#pragma once

#include "base/error.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace qm {

// Browsers take a certificate by its hash (serverCertificateHashes) only
// for ECDSA (P-256 here) and at most 14 days of validity.
inline constexpr std::chrono::hours SELF_SIGNED_VALIDITY{13 * 24};
// Replaced well before its end: each certificate is served as the next one
// for a period, then as the current one for another, with a day to spare.
inline constexpr std::chrono::hours SELF_SIGNED_ROTATION{6 * 24};
// Clients whose clocks run a little behind still take a new certificate.
inline constexpr std::chrono::minutes SELF_SIGNED_BACKDATE{1};

// A self-signed ECDSA P-256 certificate for WebTransport, with its key.
struct SelfSignedCertificate {
    std::string certificate_pem;
    std::string key_pem;
    // Of the certificate's DER: what a page passes to serverCertificateHashes.
    std::array<std::uint8_t, 32> sha256{};
    std::chrono::system_clock::time_point not_before;
    std::chrono::system_clock::time_point not_after;

    // A new key and certificate, valid from SELF_SIGNED_BACKDATE before `now`
    // for SELF_SIGNED_VALIDITY. Whole seconds: the certificate holds no less.
    static Result<SelfSignedCertificate> make(std::chrono::system_clock::time_point now);
};

// The hash as lower-case hex, 64 digits.
std::string sha256_hex(const std::array<std::uint8_t, 32>& hash);

// UTC, to the second: 2027-01-17T06:58:00Z.
std::string rfc3339(std::chrono::system_clock::time_point when);

}  // namespace qm
