// WebTransport's self-signed certificates, read back with the library: what
// browsers take by hash (ECDSA P-256, at most 14 days), the hash of the DER,
// and the rotation that keeps a current and a next one valid at all times.
#include "app/self_signed_pair.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2027-01-04T06:59:30.750Z
const Clock::time_point NOW = Clock::time_point(1'799'045'970s) + 750ms;

struct Parsed {
    std::unique_ptr<X509, decltype(&::X509_free)> certificate{nullptr, ::X509_free};
    std::unique_ptr<EVP_PKEY, decltype(&::EVP_PKEY_free)> key{nullptr, ::EVP_PKEY_free};
};

Parsed parse(const SelfSignedCertificate& made) {
    Parsed parsed;
    std::unique_ptr<BIO, decltype(&::BIO_free)> cert_bio(
        ::BIO_new_mem_buf(made.certificate_pem.data(), static_cast<int>(made.certificate_pem.size())), ::BIO_free);
    std::unique_ptr<BIO, decltype(&::BIO_free)> key_bio(
        ::BIO_new_mem_buf(made.key_pem.data(), static_cast<int>(made.key_pem.size())), ::BIO_free);
    parsed.certificate.reset(::PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    parsed.key.reset(::PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    return parsed;
}

Clock::time_point time_of(const ASN1_TIME* time) {
    std::tm utc{};
    EXPECT_EQ(::ASN1_TIME_to_tm(time, &utc), 1);
    return Clock::from_time_t(::timegm(&utc));
}

std::array<std::uint8_t, 32> der_sha256(X509* certificate) {
    unsigned char* der = nullptr;
    const int size = ::i2d_X509(certificate, &der);
    std::array<std::uint8_t, 32> hash{};
    EXPECT_GT(size, 0);
    EXPECT_EQ(::EVP_Digest(der, static_cast<std::size_t>(size), hash.data(), nullptr, ::EVP_sha256(), nullptr), 1);
    ::OPENSSL_free(der);
    return hash;
}

bool valid_at(const SelfSignedCertificate& certificate, Clock::time_point when) {
    return certificate.not_before <= when && when <= certificate.not_after;
}

TEST(SelfSignedCertificate, IsAP256CertificateABrowserTakesByItsHash) {
    const auto made = SelfSignedCertificate::make(NOW);
    ASSERT_TRUE(made) << made.error().one_line();
    const Parsed parsed = parse(*made);
    ASSERT_TRUE(parsed.certificate);
    ASSERT_TRUE(parsed.key);

    EXPECT_EQ(::X509_get_version(parsed.certificate.get()), X509_VERSION_3);
    EXPECT_EQ(::EVP_PKEY_get_base_id(parsed.key.get()), EVP_PKEY_EC);
    char group[32] = {};
    ASSERT_EQ(::EVP_PKEY_get_group_name(parsed.key.get(), group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
    // The key is the certificate's, and the certificate is signed with it.
    EXPECT_EQ(::X509_check_private_key(parsed.certificate.get(), parsed.key.get()), 1);
    EXPECT_EQ(::X509_verify(parsed.certificate.get(), parsed.key.get()), 1);
    EXPECT_EQ(::X509_NAME_cmp(::X509_get_subject_name(parsed.certificate.get()),
                              ::X509_get_issuer_name(parsed.certificate.get())),
              0);

    // A minute back for clients' clocks, whole seconds, 13 days in all.
    const auto not_before = time_of(::X509_get0_notBefore(parsed.certificate.get()));
    const auto not_after = time_of(::X509_get0_notAfter(parsed.certificate.get()));
    EXPECT_EQ(not_before, Clock::time_point(1'799'045'910s));
    EXPECT_EQ(not_after - not_before, 13 * 24h);
    EXPECT_EQ(made->not_before, not_before);
    EXPECT_EQ(made->not_after, not_after);

    EXPECT_EQ(made->sha256, der_sha256(parsed.certificate.get()));
}

// Chromium parses the certificate before it compares the hash, and refuses
// one without extensions; the names are those of a page on this machine.
TEST(SelfSignedCertificate, NamesLocalhostInASubjectAltNameThatParses) {
    const auto made = SelfSignedCertificate::make(NOW);
    ASSERT_TRUE(made) << made.error().one_line();
    const Parsed parsed = parse(*made);
    ASSERT_TRUE(parsed.certificate);
    X509* certificate = parsed.certificate.get();
    EXPECT_EQ(::X509_get_ext_count(certificate), 1);
    ASSERT_GE(::X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1), 0);

    int critical = 0;
    std::unique_ptr<GENERAL_NAMES, decltype(&::GENERAL_NAMES_free)> names(
        static_cast<GENERAL_NAMES*>(::X509_get_ext_d2i(certificate, NID_subject_alt_name, &critical, nullptr)),
        ::GENERAL_NAMES_free);
    ASSERT_TRUE(names);
    EXPECT_EQ(critical, 0);
    EXPECT_EQ(::sk_GENERAL_NAME_num(names.get()), 3);

    EXPECT_EQ(::X509_check_host(certificate, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(::X509_check_ip_asc(certificate, "127.0.0.1", 0), 1);
    EXPECT_EQ(::X509_check_ip_asc(certificate, "::1", 0), 1);
    EXPECT_EQ(::X509_check_host(certificate, "example.com", 0, 0, nullptr), 0);
    EXPECT_EQ(::X509_check_ip_asc(certificate, "10.0.0.1", 0), 0);
}

TEST(SelfSignedCertificate, EachIsNewEvenAtTheSameMoment) {
    const auto first = SelfSignedCertificate::make(NOW);
    const auto second = SelfSignedCertificate::make(NOW);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->sha256, second->sha256);
    EXPECT_NE(first->key_pem, second->key_pem);
    EXPECT_NE(::X509_get_serialNumber(parse(*first).certificate.get())->length, 0);
    EXPECT_NE(::ASN1_INTEGER_cmp(::X509_get_serialNumber(parse(*first).certificate.get()),
                                 ::X509_get_serialNumber(parse(*second).certificate.get())),
              0);
}

// Over many turns, at every turn's start and end, the current one and the
// next one are valid: a page that took either hash reaches the bridge.
TEST(SelfSignedPair, CurrentAndNextAreValidThroughEveryTurn) {
    auto pair = SelfSignedPair::make(NOW);
    ASSERT_TRUE(pair) << pair.error().one_line();
    EXPECT_NE(pair->current().sha256, pair->next().sha256);
    EXPECT_EQ(pair->due(), NOW + 6 * 24h);

    Clock::time_point turn_start = NOW;
    for (int turn = 0; turn < 6; ++turn) {
        SCOPED_TRACE(turn);
        for (const auto when : {turn_start, pair->due()}) {
            EXPECT_TRUE(valid_at(pair->current(), when));
            EXPECT_TRUE(valid_at(pair->next(), when));
        }
        // Through its own turn as the current one, too.
        EXPECT_TRUE(valid_at(pair->next(), pair->due() + 6 * 24h));

        const auto expected_current = pair->next().sha256;
        turn_start = pair->due();
        const auto rotated = pair->rotate(turn_start);
        ASSERT_TRUE(rotated) << rotated.error().one_line();
        EXPECT_FALSE(*rotated);
        EXPECT_EQ(pair->current().sha256, expected_current);
        EXPECT_NE(pair->next().sha256, expected_current);
        EXPECT_EQ(pair->due(), turn_start + 6 * 24h);
    }
}

// A rotation that comes late (a machine suspended for days, a clock set
// forward) does not promote a next one that would run out in its turn.
TEST(SelfSignedPair, ALateRotationMakesBothAnew) {
    const struct {
        std::chrono::minutes late;
        bool both_new;
        // The next one has a day to spare, less the minute it was backdated.
    } cases[] = {{0min, false}, {23h, false}, {24h - 2min, false}, {24h, true}, {30 * 24h, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.late.count());
        auto pair = SelfSignedPair::make(NOW);
        ASSERT_TRUE(pair);
        const auto old_current = pair->current().sha256;
        const auto old_next = pair->next().sha256;
        const auto when = pair->due() + c.late;
        const auto rotated = pair->rotate(when);
        ASSERT_TRUE(rotated);
        EXPECT_EQ(*rotated, c.both_new);
        EXPECT_NE(pair->current().sha256, old_current);
        EXPECT_EQ(pair->current().sha256 == old_next, !c.both_new);
        EXPECT_TRUE(valid_at(pair->current(), when));
        EXPECT_TRUE(valid_at(pair->current(), pair->due()));
        EXPECT_TRUE(valid_at(pair->next(), pair->due() + 6 * 24h));
    }
}

TEST(SelfSignedPair, HashesJsonNamesBothWithTheirEnds) {
    const auto pair = SelfSignedPair::make(NOW);
    ASSERT_TRUE(pair);
    const std::string json = certificate_hashes_json(*pair);
    EXPECT_EQ(json, R"({"current":{"sha256":")" + sha256_hex(pair->current().sha256) +
                        R"(","not_after":"2027-01-17T06:58:30Z"},"next":{"sha256":")" +
                        sha256_hex(pair->next().sha256) + R"(","not_after":"2027-01-17T06:58:30Z"}})");
    EXPECT_EQ(sha256_hex(pair->current().sha256).size(), 64u);
}

TEST(SelfSignedCertificate, HexAndTimeTexts) {
    std::array<std::uint8_t, 32> hash{};
    hash[0] = 0x0f;
    hash[1] = 0xa0;
    hash[31] = 0xff;
    EXPECT_EQ(sha256_hex(hash), "0fa0" + std::string(58, '0') + "ff");

    EXPECT_EQ(rfc3339(Clock::time_point{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(rfc3339(NOW), "2027-01-04T06:59:30Z");
    EXPECT_EQ(rfc3339(Clock::time_point(1'835'481'599s)), "2028-02-29T23:59:59Z");
}

}  // namespace
}  // namespace qm
