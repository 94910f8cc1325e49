#pragma once

// The bridge serving WebTransport beside its WebSocket listener, and the test
// kit's WebTransport client pointed at it: what the webtransport_*_test
// files share.

#include "harness.hpp"
#include "test_certificate.hpp"

#include "testkit/webtransport_client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace e2e {

using qm::testkit::BlockingWebTransportClient;
using qm::testkit::FramePath;
using qm::testkit::FrameSent;
using qm::testkit::SendPath;
using qm::testkit::SessionEnd;
using qm::testkit::WebTransportClientOptions;
using Sha256 = std::array<std::uint8_t, 32>;

// A WebTransport session's closing lines: a connection's, naming the transport.
inline std::string session_ended(const std::string& peer, const std::string& error) {
    return peer + " connection ended: " + error + " (webtransport)";
}
inline std::string session_closed(const std::string& peer) { return peer + " connection closed (webtransport)"; }

// A UDP port on 127.0.0.1 that nothing holds right now. Every worker of the
// bridge binds the WebTransport address with SO_REUSEPORT, so it is given a
// port, not 0.
inline std::uint16_t free_udp_port() {
    const int fd = bind_udp();
    const auto port = local_port(fd);
    ::close(fd);
    return port;
}

// The SHA-256 of the DER of the first certificate in a PEM file: what a
// page passes as serverCertificateHashes.
inline Sha256 leaf_sha256(const std::string& pem_path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pem_path.c_str(), "r"), std::fclose);
    if (!file) throw std::runtime_error("cannot open " + pem_path);
    std::unique_ptr<X509, void (*)(X509*)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) throw std::runtime_error("no certificate in " + pem_path);
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    if (length <= 0) throw std::runtime_error("cannot encode " + pem_path);
    Sha256 digest{};
    const bool hashed =
        EVP_Digest(der, static_cast<std::size_t>(length), digest.data(), nullptr, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed) throw std::runtime_error("sha256");
    return digest;
}

// A bridge with --webtransport-listen on a port of its own, serving the
// test certificate (or a self-signed one), with `extra` arguments.
struct WebTransportBridge {
    struct Options {
        std::vector<std::string> extra = {};
        bool self_signed = false;
        std::vector<std::pair<std::string, std::string>> env = {};
        // The certificate served; the shared one when empty.
        std::string cert = {}, key = {};
    };

    explicit WebTransportBridge(Options options)
        : port(free_udp_port()), bridge(bridge_options(port, options)) {
        if (!options.self_signed)
            served = leaf_sha256(options.cert.empty() ? deploy::shared_test_certificate().fullchain : options.cert);
    }
    WebTransportBridge() : WebTransportBridge(Options{}) {}
    // What the bridge said, when the test failed: most faults show there first.
    ~WebTransportBridge() {
        if (::testing::Test::HasFailure())
            for (const auto& line : bridge.lines()) std::fprintf(stderr, "  | %s\n", line.c_str());
    }

    static Bridge::Options bridge_options(std::uint16_t port, const Options& options) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--webtransport-listen",
                                         "127.0.0.1:" + std::to_string(port)};
        if (options.self_signed) {
            args.push_back("--webtransport-self-signed");
        } else {
            const auto& shared = deploy::shared_test_certificate();
            args.insert(args.end(), {"--tls-cert", options.cert.empty() ? shared.fullchain : options.cert, "--tls-key",
                                     options.key.empty() ? shared.privkey : options.key});
        }
        args.insert(args.end(), options.extra.begin(), options.extra.end());
        return {.args = args, .env = options.env};
    }

    // How a client reaches it: the certificate checked by its hash, as a page does.
    WebTransportClientOptions client_options(std::optional<std::string> origin = "https://localhost") const {
        WebTransportClientOptions options;
        options.quic.server = *qm::SocketAddress::parse("127.0.0.1:" + std::to_string(port));
        options.quic.certificate_sha256 = served;
        options.origin = std::move(origin);
        return options;
    }

    // A client whose CONNECT was answered (with whatever status); fails the test otherwise.
    std::unique_ptr<BlockingWebTransportClient> connect(const WebTransportClientOptions& options) const {
        auto client = BlockingWebTransportClient::connect(options);
        if (!client) ADD_FAILURE() << client.error().one_line();
        return client ? std::move(client).value() : nullptr;
    }
    std::unique_ptr<BlockingWebTransportClient> connect() const { return connect(client_options()); }

    std::uint16_t port;
    Bridge bridge;
    // The hash of the certificate files it was given; none when self-signed.
    std::optional<Sha256> served;
};

// A session past its hello, relaying to `server`'s ports.
inline std::unique_ptr<BlockingWebTransportClient> relaying_client(const WebTransportBridge& bridge,
                                                                   const UdpServer& server,
                                                                   std::string* reply = nullptr) {
    auto client = bridge.connect();
    if (!client) return nullptr;
    EXPECT_EQ(client->status(), 200);
    const auto answer = client->hello(hello(server.login_port(), server.world_port()));
    if (!answer) {
        ADD_FAILURE() << answer.error().one_line();
        return nullptr;
    }
    EXPECT_NE(answer->find("\"ok\":true"), std::string::npos) << *answer;
    if (reply) *reply = *answer;
    return client;
}

inline std::string describe(const std::optional<SessionEnd>& end) {
    if (!end) return "(not ended)";
    return std::string(qm::testkit::to_string(end->how)) + " " + std::to_string(end->code) + " \"" + end->reason +
           "\"" + (end->error.empty() ? "" : " " + end->error);
}

// The session ended with a close capsule carrying `code` and `reason`.
inline void expect_closed_with(BlockingWebTransportClient& client, std::uint32_t code, const std::string& reason,
                               std::chrono::milliseconds timeout = TIMEOUT) {
    const auto end = client.wait_end(timeout);
    ASSERT_TRUE(end) << "the session did not end";
    EXPECT_EQ(end->how, SessionEnd::How::capsule) << describe(end);
    EXPECT_EQ(end->code, code) << describe(end);
    EXPECT_EQ(end->reason, reason) << describe(end);
}

}  // namespace e2e
