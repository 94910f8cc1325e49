/*
 * Checks the making of resume tokens: unpadded URL-safe base64, the random source behind it, and
 * the digest and fingerprint taken of a token. The source is passed in as a function, so a
 * counting one makes the token predictable and a failing one shows how errors come through.
 * Without an argument the system's random source is used.
 */
#include "relay/resume_token.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace qm {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// RFC 4648's test vectors, in its URL alphabet and without padding, and
// the two characters where that alphabet differs from the standard one.
TEST(Base64Url, EncodesWithoutPadding) {
    // One leftover byte gives two characters and two give three, so four zero bytes make 4 + 2 =
    // 6. The bytes fb ff split into the six-bit values 62, 63 and, filled up with two zero bits,
    // 60: "-_8".
    const struct {
        std::vector<std::uint8_t> in;
        std::string out;
    } cases[] = {
        {bytes_of(""), ""},
        {bytes_of("f"), "Zg"},
        {bytes_of("fo"), "Zm8"},
        {bytes_of("foo"), "Zm9v"},
        {bytes_of("foob"), "Zm9vYg"},
        {bytes_of("fooba"), "Zm9vYmE"},
        {bytes_of("foobar"), "Zm9vYmFy"},
        {{0xfb, 0xff}, "-_8"},
        {{0xff, 0xff, 0xff}, "____"},
        {{0x00, 0x00, 0x00, 0x00}, "AAAAAA"},
        {{0xf8, 0x3e, 0x0f}, "-D4P"},
    };
    for (const auto& c : cases) EXPECT_EQ(base64url(c.in), c.out) << c.out;
}

Result<void> counting_up(std::span<std::uint8_t> into) {
    for (std::size_t i = 0; i < into.size(); ++i) into[i] = static_cast<std::uint8_t>(i);
    return {};
}

Result<void> failing(std::span<std::uint8_t>) {
    // Each layer puts its context in front, so the text expected below reads from the outermost
    // step to the cause. ENOSYS is 38 on Linux.
    return Error::from(std::error_code(ENOSYS, std::system_category())).context("getrandom");
}

TEST(ResumeToken, IsTheSourcesBitsInTheUrlAlphabet) {
    const auto token = new_resume_token(counting_up);
    ASSERT_TRUE(token.ok()) << token.error().one_line();
    const std::vector<std::uint8_t> sixteen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    EXPECT_EQ(*token, base64url(sixteen));
    EXPECT_EQ(token->size(), RESUME_TOKEN_LENGTH);
    // 16 bytes are 128 bits, and at six bits a character that takes 22 characters.
    EXPECT_EQ(RESUME_TOKEN_LENGTH, 22u);
}

TEST(ResumeToken, AFailingSourceIsAnErrorNotAWeakerToken) {
    const auto token = new_resume_token(failing);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().one_line(), "make a resume token: getrandom: Function not implemented (os error 38)");
}

TEST(ResumeToken, SystemTokensDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const auto token = new_resume_token();
        ASSERT_TRUE(token.ok()) << token.error().one_line();
        ASSERT_EQ(token->size(), RESUME_TOKEN_LENGTH);
        EXPECT_TRUE(std::ranges::all_of(*token, [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        })) << *token;
        EXPECT_TRUE(seen.insert(*token).second) << *token;
    }
}

TEST(ResumeToken, SystemRandomFillsMoreThanOneCallGives) {
    // getrandom returns at most 32 MiB - 1 per call; a request past it
    // needs the loop over short reads.
    std::vector<std::uint8_t> big((32u << 20) + 64, 0);
    ASSERT_TRUE(system_random(big).ok());
    // The buffer began as zeros and these 64 bytes lie past the reach of one call, so a nonzero
    // byte shows that a later call filled them.
    EXPECT_TRUE(std::any_of(big.end() - 64, big.end(), [](std::uint8_t b) { return b != 0; }));
}

TEST(TokenDigest, FingerprintIsTheDigestsFirstEightHexDigits) {
    // SHA-256("abc") from FIPS 180-2.
    EXPECT_EQ(fingerprint(std::string_view("abc")), "ba7816bf");
    const TokenDigest abc = digest_of("abc");
    EXPECT_EQ(abc.bytes[31], 0xad);
    EXPECT_TRUE(same_digest(abc, digest_of("abc")));
    EXPECT_FALSE(same_digest(abc, digest_of("abd")));
    TokenDigest last_differs = abc;
    // One bit in the last byte differs, which a comparison that stopped early would miss.
    last_differs.bytes[31] ^= 1;
    EXPECT_FALSE(same_digest(abc, last_differs));
}

}  // namespace
}  // namespace qm
