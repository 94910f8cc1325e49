#pragma once

#include "base/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// The secret that lets a new connection take a session over: 128 random
// bits as base64url without padding. A bearer secret: kept only in memory,
// never logged; log lines name it by its fingerprint.
inline constexpr std::size_t RESUME_TOKEN_BITS = 128;
inline constexpr std::size_t RESUME_TOKEN_LENGTH = (RESUME_TOKEN_BITS / 8 * 4 + 2) / 3;

// Fills `into` entirely, or fails; there is no weaker source to fall back to.
using RandomSource = Result<void> (*)(std::span<std::uint8_t> into);
// getrandom(2), over interruptions and short reads.
Result<void> system_random(std::span<std::uint8_t> into);

Result<std::string> new_resume_token(RandomSource random = system_random);

std::string base64url(std::span<const std::uint8_t> bytes);

// What the registry keys a token by (SHA-256): finding an entry compares
// digests, never the text a client chose, so no prefix of a token shows in
// the time a lookup takes.
struct TokenDigest {
    std::array<std::uint8_t, 32> bytes{};
};
TokenDigest digest_of(std::string_view token);
// Whether the two are the same, in time that does not depend on where they differ.
bool same_digest(const TokenDigest& a, const TokenDigest& b);

// The first 8 hex digits of the digest: enough to match log lines, nothing
// towards the token.
std::string fingerprint(const TokenDigest& digest);
inline std::string fingerprint(std::string_view token) { return fingerprint(digest_of(token)); }

}  // namespace qm
