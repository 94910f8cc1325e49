/*
 * Makes a throw-away CA and a server certificate by running the openssl command, then hashes the
 * result with the OpenSSL library. The steps pass their data through files in one directory: the
 * CA's key and certificate and the server's request must exist before the signing, and the signed
 * certificate before the chain and both digests. A step that fails throws, so a caller gets either
 * a complete TestCertificate or an exception. The shared certificate is built on first use in a
 * temporary directory that is removed when the program exits.
 */
#include "test_certificate.hpp"

#include "tool.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace deploy {

namespace {

constexpr const char* OPENSSL = "/usr/bin/openssl";

void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), OPENSSL);
    const auto result = run_tool(args);
    if (!result.ok()) {
        std::string command;
        for (const auto& a : args) command += a + " ";
        throw std::runtime_error("failed: " + command + "\n" + result.err);
    }
}

using Certificate = std::unique_ptr<X509, void (*)(X509*)>;
using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Certificate read_certificate(const std::string& certificate_path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(certificate_path.c_str(), "r"), std::fclose);
    if (!file) throw std::runtime_error("cannot open " + certificate_path);
    // Reads only the first certificate in the file, so of a chain file this would give the leaf.
    Certificate cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) throw std::runtime_error("no certificate in " + certificate_path);
    return cert;
}

// The SHA-256 of what `encode` writes as DER.
template <class Encode>
Digest sha256_of_der(const std::string& certificate_path, Encode encode) {
    const Certificate cert = read_certificate(certificate_path);
    // A null pointer makes the i2d functions allocate the buffer themselves, which is why it is
    // released with OPENSSL_free below.
    unsigned char* der = nullptr;
    const int length = encode(cert.get(), &der);
    if (length <= 0) throw std::runtime_error("cannot encode " + certificate_path);
    Digest digest;
    const bool hashed =
        EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), nullptr, EVP_sha256(), nullptr) == 1;
    // Freed before the result is checked, so that a failed hash does not leak the buffer.
    OPENSSL_free(der);
    if (!hashed) throw std::runtime_error("sha256");
    return digest;
}

std::string spki_sha256_of(const std::string& certificate_path) {
    const Digest digest = sha256_of_der(certificate_path, [](X509* cert, unsigned char** der) {
        return i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), der);
    });
    // Base64 writes 4 characters for every 3 bytes begun: 32 bytes give 4 * 11 = 44, plus one for
    // the terminating NUL that EVP_EncodeBlock adds and the conversion to std::string relies on.
    unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(base64, digest.data(), SHA256_DIGEST_LENGTH);
    return reinterpret_cast<const char*>(base64);
}

std::string leaf_sha256_of(const std::string& certificate_path) {
    const Digest digest =
        sha256_of_der(certificate_path, [](X509* cert, unsigned char** der) { return i2d_X509(cert, der); });
    std::string hex;
    // Two digits with a leading zero, so byte 10 becomes "0a" and the text is always 64 characters
    // long.
    for (const unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
    return hex;
}

}  // namespace

TestCertificate make_test_certificate(const std::string& dir, int serial) {
    const auto ca_key = dir + "/ca.key", ca_cert = dir + "/ca.pem";
    const auto csr = dir + "/server.csr", cert = dir + "/server.pem", ext = dir + "/server.ext";
    TestCertificate out{dir + "/fullchain.pem", dir + "/privkey.pem", {}, {}};

    openssl({"req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc",
             "-keyout", ca_key, "-out", ca_cert, "-days", "2", "-subj", "/CN=quellmarsh-wsbridge test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-noenc",
             "-keyout", out.privkey, "-out", csr, "-subj", "/CN=localhost"});
    // The extensions are given at signing, since the request carries only a subject and a key. In
    // "IP:::1" the first colon ends the type and "::1" is the address.
    write_file(ext,
               "basicConstraints = critical, CA:FALSE\n"
               "keyUsage = critical, digitalSignature\n"
               "extendedKeyUsage = serverAuth\n"
               "subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost\n");
    openssl({"x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-set_serial", std::to_string(serial), "-days", "2",
             "-extfile", ext, "-out", cert});
    // The server's certificate must come first: a TLS server presents its own certificate ahead of
    // its issuer's.
    write_file(out.fullchain, read_file(cert) + read_file(ca_cert));
    out.spki_sha256 = spki_sha256_of(cert);
    out.leaf_sha256 = leaf_sha256_of(cert);
    return out;
}

const TestCertificate& shared_test_certificate() {
    static const TestCertificate certificate = [] {
        std::string dir = (std::filesystem::temp_directory_path() / "qm-tls-XXXXXX").string();
        // mkdtemp replaces the six X's in place, so from here on dir holds the real name.
        if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp");
        // Gone with the program: nothing in it is secret, and each run makes its own.
        static const struct Remove {
            std::string dir;
            ~Remove() {
                // The overload taking an error code keeps a failed removal from throwing out of
                // the destructor.
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
            }
        } remove{dir};
        return make_test_certificate(dir);
    }();
    return certificate;
}

std::vector<std::string> tls_args(const TestCertificate& certificate) {
    return {"--tls-cert", certificate.fullchain, "--tls-key", certificate.privkey};
}

}  // namespace deploy
