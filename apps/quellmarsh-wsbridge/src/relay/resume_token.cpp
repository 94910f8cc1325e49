/*
 * Makes resume tokens and the digests they are looked up by. Random bytes from the given source
 * become base64url text for the client; when that text comes back it is hashed as it stands, never
 * decoded, and the digest serves for comparison and, cut to four bytes, for log lines.
 */
#include "relay/resume_token.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace qm {

Result<void> system_random(std::span<std::uint8_t> into) {
    while (!into.empty()) {
        const ssize_t n = ::getrandom(into.data(), into.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from(std::error_code(errno, std::system_category())).context("getrandom");
        }
        // A short read leaves a rest, which the next round asks for.
        into = into.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> new_resume_token(RandomSource random) {
    std::array<std::uint8_t, RESUME_TOKEN_BITS / 8> bits{};
    if (auto filled = random(bits); !filled) return std::move(filled).error().context("make a resume token");
    return base64url(bits);
}

std::string base64url(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Four characters for every three bytes, rounded up: 16 bytes make (64 + 2) / 3 = 22
    // characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += ALPHABET[group >> shift & 0x3f];
    }
    // One or two bytes left: two or three characters, no padding.
    if (const std::size_t left = bytes.size() - i; left != 0) {
        // The missing bytes count as zero bits: a single 0xff gives the indexes 63 and 48, "_w".
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | (left == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
        out += ALPHABET[group >> 18 & 0x3f];
        out += ALPHABET[group >> 12 & 0x3f];
        if (left == 2) out += ALPHABET[group >> 6 & 0x3f];
    }
    return out;
}

TokenDigest digest_of(std::string_view token) {
    TokenDigest digest;
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.bytes.data());
    return digest;
}

bool same_digest(const TokenDigest& a, const TokenDigest& b) {
    return CRYPTO_memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) == 0;
}

std::string fingerprint(const TokenDigest& digest) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest.bytes[0], digest.bytes[1], digest.bytes[2], digest.bytes[3]);
}

}  // namespace qm
