#pragma once

// The bridge serving WebTransport beside its WebSocket listener, and the test
// kit's WebTransport client pointed at it: what the webtransport_*_test
// files share.

#include "harness.hpp"
#include "test_certificate.hpp"

#include "testkit/webtransport_client.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The UDP port of the bridge's "serving webtransport on https://HOST:PORT/"
// line; 0 when it has none.
inline std::uint16_t webtransport_port(Bridge& bridge) {
    const std::string needle = "serving webtransport on https://";
    const auto line = bridge.wait_for_line(needle);
    if (!line || !line->ends_with("/")) return 0;
    const auto address = line->substr(line->find(needle) + needle.size());
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A hash as written in hex (the test certificate's, the bridge's lines and
// its hashes route); none when it is not 64 hex digits.
inline std::optional<Sha256> sha256_of_hex(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    Sha256 hash{};
    for (std::size_t i = 0; i < hash.size(); ++i) {
        const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        hash[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return hash;
}

// A bridge with --webtransport-listen on a port the kernel picks, serving the
// test certificate (or a self-signed one), with `extra` arguments.
struct WebTransportBridge {
    struct Options {
        std::vector<std::string> extra = {};
        bool self_signed = false;
        std::vector<std::pair<std::string, std::string>> env = {};
        // The certificate files served; the shared ones when none.
        std::optional<deploy::TestCertificate> certificate = {};
    };

    explicit WebTransportBridge(Options options) : bridge(bridge_options(options)), port(webtransport_port(bridge)) {
        if (!options.self_signed)
            served = sha256_of_hex(options.certificate.value_or(deploy::shared_test_certificate()).leaf_sha256);
    }
    WebTransportBridge() : WebTransportBridge(Options{}) {}
    // What the bridge said, when the test failed: most faults show there first.
    ~WebTransportBridge() {
        if (::testing::Test::HasFailure())
            for (const auto& line : bridge.lines()) std::fprintf(stderr, "  | %s\n", line.c_str());
    }

    static Bridge::Options bridge_options(const Options& options) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--webtransport-listen", "127.0.0.1:0"};
        if (options.self_signed) {
            args.push_back("--webtransport-self-signed");
        } else {
            const auto files = deploy::tls_args(options.certificate.value_or(deploy::shared_test_certificate()));
            args.insert(args.end(), files.begin(), files.end());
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

    Bridge bridge;
    std::uint16_t port;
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
