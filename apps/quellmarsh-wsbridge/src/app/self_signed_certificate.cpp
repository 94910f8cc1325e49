/*
 * Makes a self-signed ECDSA certificate with OpenSSL and returns it and its key as PEM, with the
 * SHA-256 of its DER form. make() works in a fixed order: key, fields, signature, hash, PEM. The
 * signature covers the fields and the hash covers the signature, so a field set later would spoil
 * both. The first step that fails ends the work with OpenSSL's reason in the Error. The two
 * formatting functions turn the hash and the times into text.
 */
#include "app/self_signed_certificate.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace qm {

namespace {

// The function to call is part of the type, so the deleter holds no state and each unique_ptr
// needs no more room than a raw pointer.
template <auto Free>
struct Freer {
    template <class T>
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<::EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<::X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<::BIO_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freer<::X509_EXTENSION_free>>;

// The library's reason for its latest failure, under what we were doing.
Error crypto_failure(std::string doing) {
    // Takes the oldest entry of this thread's error queue, the one closest to the cause when a
    // failure passed through several layers. The others are dropped so that they do not turn up
    // under a later failure.
    const unsigned long first = ::ERR_get_error();
    ::ERR_clear_error();
    const char* reason = first != 0 ? ::ERR_reason_error_string(first) : nullptr;
    return Error(reason != nullptr ? reason : "unknown crypto library error").context(std::move(doing));
}

std::string pem_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed.
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Chromium parses a certificate before it compares its hash, and its parser
// refuses one without X.509v3 extensions: the names a local page uses.
bool add_subject_alt_name(X509* certificate) {
    static constexpr char NAMES[] = "DNS:localhost,IP:127.0.0.1,IP:::1";
    const Extension extension(::X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, NAMES));
    // X509_add_ext adds a copy, so `extension` still frees its own object. The -1 appends it at
    // the end.
    return extension && ::X509_add_ext(certificate, extension.get(), -1) == 1;
}

std::time_t seconds_since_epoch(std::chrono::system_clock::time_point when) {
    return static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count());
}

}  // namespace

Result<SelfSignedCertificate> SelfSignedCertificate::make(std::chrono::system_clock::time_point now) {
    ::ERR_clear_error();
    const Key key(EVP_EC_gen("P-256"));
    if (!key) return crypto_failure("cannot make an ECDSA P-256 key");

    const Certificate certificate(::X509_new());
    if (!certificate) return crypto_failure("cannot make a certificate");
    X509* x = certificate.get();
    // The backdate shifts the whole validity and does not lengthen it: for 12:00:30.7 it starts at
    // 11:59:30 and ends at 11:59:30 thirteen days later.
    const auto not_before = std::chrono::floor<std::chrono::seconds>(now) - SELF_SIGNED_BACKDATE;
    const auto not_after = not_before + SELF_SIGNED_VALIDITY;
    // A random positive serial, so that no two certificates a client may
    // have seen share issuer and serial.
    std::uint64_t serial = 0;
    if (::RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
        return crypto_failure("cannot draw a certificate serial");
    // Clears the top bit, so the serial fits in 8 bytes of DER, where a set top bit would need a
    // leading zero byte.
    serial >>= 1;
    static constexpr unsigned char NAME[] = "quellmarsh-wsbridge";
    X509_NAME* name = ::X509_get_subject_name(x);
    // The order matters in one place: the issuer is copied from `name`, so the CN must be in it by
    // then. The chain stops at the first call that fails.
    const bool built =
        ::X509_set_version(x, X509_VERSION_3) == 1 &&
        ::ASN1_INTEGER_set_uint64(::X509_get_serialNumber(x), serial) == 1 &&
        ::ASN1_TIME_set(::X509_getm_notBefore(x), seconds_since_epoch(not_before)) != nullptr &&
        ::ASN1_TIME_set(::X509_getm_notAfter(x), seconds_since_epoch(not_after)) != nullptr &&
        ::X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, NAME, sizeof NAME - 1, -1, 0) == 1 &&
        ::X509_set_issuer_name(x, name) == 1 && ::X509_set_pubkey(x, key.get()) == 1 &&
        add_subject_alt_name(x);
    if (!built) return crypto_failure("cannot fill in a certificate");
    if (::X509_sign(x, key.get(), ::EVP_sha256()) == 0) return crypto_failure("cannot sign a certificate");

    SelfSignedCertificate made;
    made.not_before = not_before;
    made.not_after = not_after;
    unsigned char* der = nullptr;
    // With a null `der`, OpenSSL allocates the buffer itself. It is freed right after hashing,
    // before the result is looked at, so a failed hash does not leak it.
    const int der_size = ::i2d_X509(x, &der);
    if (der_size <= 0) return crypto_failure("cannot encode a certificate");
    const int hashed = ::EVP_Digest(der, static_cast<std::size_t>(der_size), made.sha256.data(), nullptr,
                                    ::EVP_sha256(), nullptr);
    ::OPENSSL_free(der);
    if (hashed != 1) return crypto_failure("cannot hash a certificate");

    const Bio certificate_bio(::BIO_new(::BIO_s_mem()));
    const Bio key_bio(::BIO_new(::BIO_s_mem()));
    // No cipher is given, so the key is written unencrypted and loads without a passphrase.
    if (!certificate_bio || !key_bio || ::PEM_write_bio_X509(certificate_bio.get(), x) != 1 ||
        ::PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return crypto_failure("cannot write a certificate as PEM");
    made.certificate_pem = pem_text(certificate_bio.get());
    made.key_pem = pem_text(key_bio.get());
    return made;
}

std::string sha256_hex(const std::array<std::uint8_t, 32>& hash) {
    std::string out;
    out.reserve(2 * hash.size());
    for (const std::uint8_t byte : hash) fmt::format_to(std::back_inserter(out), "{:02x}", byte);
    return out;
}

std::string rfc3339(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = seconds_since_epoch(when);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // std::tm counts years from 1900 and months from 0: January 2027 is held as 127 and 0.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace qm
