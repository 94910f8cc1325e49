#pragma once

// A throw-away certificate authority and a server certificate it signed, for
// 127.0.0.1, ::1 and localhost, made with the openssl command at test time.

#include <string>
#include <vector>

namespace deploy {

struct TestCertificate {
    std::string fullchain;  // server certificate, then the CA's: as an ACME client writes it
    std::string privkey;
    // Base64 of the SHA-256 of the server key's SubjectPublicKeyInfo: what
    // Chromium's --ignore-certificate-errors-spki-list takes to trust this
    // one key, and nothing else, for one run.
    std::string spki_sha256;
    // Lower-case hex of the SHA-256 of the server certificate's DER: what
    // serverCertificateHashes takes, and what the bridge logs for WebTransport.
    std::string leaf_sha256;
};

// Writes the files into `dir`; throws with openssl's message on failure.
// The server certificate carries `serial`.
TestCertificate make_test_certificate(const std::string& dir, int serial = 2);

// One certificate for the whole test program, made on first use.
const TestCertificate& shared_test_certificate();

// The bridge's options that serve it.
std::vector<std::string> tls_args(const TestCertificate& certificate);

}  // namespace deploy
