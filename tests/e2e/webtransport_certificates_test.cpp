// WebTransport's certificates as an operator and a page see them: the
// self-signed pair's hashes in the log and at /webtransport/certificate-hashes
// (and nowhere else), and the TLS files read again on SIGHUP for WebTransport
// as for wss.
#include "harness.hpp"
#include "test_certificate.hpp"
#include "tool.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

namespace e2e {
namespace {

// Starts a bridge with different certificate options and compares three views of its WebTransport
// certificates: the log, the metrics listener's HTTP reply and, after SIGHUP, the reload messages.
// The self-signed test takes hashes and expiry times from the log through announced() and rebuilds
// the expected JSON from them, so the two views must agree exactly. The other tests use
// certificate files, first to show that no hashes are served or logged, then to replace the files
// under a running bridge. After a signal they wait for a log line before checking its effects,
// since the bridge handles it in its own time.
const std::string HASHES = "/webtransport/certificate-hashes";

// Both fields are text cut from the log line, compared as strings and never parsed; both are empty
// when announced() has failed.
struct Announced {
    std::string sha256;
    std::string expires;
};

// The hash and end of the certificate an info line announces.
Announced announced(Bridge& bridge, const std::string& kind) {
    const auto line = bridge.wait_for_line(kind + " WebTransport certificate sha256 ");
    if (!line) {
        ADD_FAILURE() << "no line for the " << kind << " certificate";
        return {};
    }
    // Group 1 is the hash and group 4 the expiry; groups 2 and 3 take "until" or "from" and its
    // time, which are matched but not returned. The closing $ lets nothing follow the parenthesis.
    const std::regex shape("INFO .*\\] " + kind +
                           " WebTransport certificate sha256 ([0-9a-f]{64}) \\(self-signed, current (until|from) "
                           "(\\S+), expires (\\S+)\\)$");
    std::smatch match;
    if (!std::regex_search(*line, match, shape)) {
        ADD_FAILURE() << *line;
        return {};
    }
    return {match[1].str(), match[4].str()};
}

TEST(CertificateHashes, ServedAsLoggedWhenSelfSigned) {
    Bridge bridge(Bridge::Options{.args = {"--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0",
                                           "--webtransport-listen", "127.0.0.1:0", "--webtransport-self-signed"}});
    const auto port = bridge.metrics_port();
    ASSERT_NE(port, 0);
    const Announced current = announced(bridge, "serving");
    const Announced next = announced(bridge, "next");
    // announced() returns a value, so it can't use a fatal assertion; its failures are caught
    // here, before empty fields reach the comparisons below.
    ASSERT_FALSE(HasFailure());
    EXPECT_NE(current.sha256, next.sha256);

    const auto response = http_get(port, HASHES);
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << response;
    EXPECT_NE(response.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << response;
    // The pair rotates, so a cached reply could name a certificate no longer served.
    EXPECT_NE(response.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << response;
    // Doubled braces are fmt's escape for single ones, so the text begins {"current":{"sha256":"
    // and ends with two closing braces. Equality also fixes the key order and rules out whitespace
    // or a final newline.
    EXPECT_EQ(body_of(response), fmt::format(R"({{"current":{{"sha256":"{}","not_after":"{}"}},)"
                                             R"("next":{{"sha256":"{}","not_after":"{}"}}}})",
                                             current.sha256, current.expires, next.sha256, next.expires));
    EXPECT_EQ(body_of(http_ask(port, "HEAD " + HASHES + " HTTP/1.1\r\n\r\n")), "");
    // Rotation is the timer's: SIGHUP has nothing to read.
    bridge.signal(SIGHUP);
    // Waiting first ensures that the request below comes after the signal was handled.
    EXPECT_TRUE(bridge.wait_for_line("nothing to reload"));
    EXPECT_EQ(body_of(http_get(port, HASHES)), body_of(response));
}

TEST(CertificateHashes, NotFoundUnlessSelfSigned) {
    const auto& certificate = deploy::shared_test_certificate();
    std::vector<std::string> with_files = {"--webtransport-listen", "127.0.0.1:0"};
    for (const auto& arg : deploy::tls_args(certificate)) with_files.push_back(arg);
    // Three setups: neither TLS nor WebTransport, TLS files alone, and WebTransport with those
    // files.
    const std::vector<std::string> cases[] = {{}, deploy::tls_args(certificate), with_files};
    for (const auto& extra : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(extra, " ")));
        Bridge::Options options;
        options.args.insert(options.args.end(), {"--metrics-listen", "127.0.0.1:0"});
        options.args.insert(options.args.end(), extra.begin(), extra.end());
        Bridge bridge(options);
        const auto response = http_get(bridge.metrics_port(), HASHES);
        EXPECT_EQ(status_line(response), "HTTP/1.1 404 Not Found") << response;
        EXPECT_EQ(body_of(response), "not found\n");
        EXPECT_FALSE(bridge.has_line("WebTransport certificate sha256"));
    }
}

TEST(WebTransportReload, SighupReadsTheFilesAgainAndKeepsTheLastGoodOnes) {
    ScratchDir dir;
    const auto first = deploy::make_test_certificate(dir.path(), 2);
    Bridge::Options options;
    options.args.insert(options.args.end(), {"--webtransport-listen", "127.0.0.1:0"});
    for (const auto& arg : deploy::tls_args(first)) options.args.push_back(arg);
    Bridge bridge(options);

    ScratchDir renewed_dir;
    const auto renewed = deploy::make_test_certificate(renewed_dir.path(), 3);
    // The new pair goes under the paths the bridge was started with, and both files are in place
    // before the signal, so the reload can't meet a certificate with the other one's key.
    deploy::write_file(first.fullchain, deploy::read_file(renewed.fullchain));
    deploy::write_file(first.privkey, deploy::read_file(renewed.privkey));
    bridge.signal(SIGHUP);
    const auto reloaded = bridge.wait_for_line("reloaded WebTransport certificate");
    ASSERT_TRUE(reloaded);
    EXPECT_NE(reloaded->find("INFO"), std::string::npos) << *reloaded;
    // The old path with the new hash shows that the contents were read again.
    EXPECT_TRUE(reloaded->ends_with(fmt::format("] reloaded WebTransport certificate {} (sha256 {})", first.fullchain,
                                                renewed.leaf_sha256)))
        << *reloaded;
    EXPECT_TRUE(bridge.has_line("reloaded TLS certificate " + first.fullchain));

    // A PEM header with no valid body or end line; the key file stays as renewed.
    deploy::write_file(first.fullchain, "-----BEGIN CERTIFICATE-----\ngarbage\n");
    bridge.signal(SIGHUP);
    const auto kept = bridge.wait_for_line("keeping the current WebTransport certificate");
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->find("WARN"), std::string::npos) << *kept;
    EXPECT_NE(kept->find("keeping the current WebTransport certificate: " + first.fullchain), std::string::npos)
        << *kept;
    EXPECT_TRUE(bridge.wait_for_line("keeping the current TLS certificate"));
    // A zero wait asks only whether the bridge has exited by now; a failed reload must leave it
    // running.
    EXPECT_FALSE(bridge.wait_exit(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace e2e
