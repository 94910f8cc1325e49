// WebTransport's credentials as the QUIC side loads them (GnuTLS): the files
// of wss, reloaded in place or kept when the new ones do not load, and the
// self-signed pair whose served hashes are those of the certificates the
// connections get.
#include "app/webtransport_certificates.hpp"

#include "harness.hpp"
#include "quic_loopback.hpp"
#include "test_certificate.hpp"
#include "tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace qm {
namespace {

using namespace std::chrono_literals;

// The hash, in hex, of the leaf certificate a new connection would get now. It fetches the
// credentials anew on every call, so the tests can use it before and after a reload or a rotation
// to see whether what is served has changed.
std::string served_sha256(const WebTransportCertificates& certificates) {
    return sha256_hex(certificates.credentials().get()->leaf_sha256());
}

TEST(WebTransportCertificates, FilesReloadInPlaceAndABrokenOneKeepsTheLastGood) {
    e2e::ScratchDir dir;
    const auto first = deploy::make_test_certificate(dir.path(), 2);
    auto loaded = WebTransportCertificates::from_files({.certificate = first.fullchain, .key = first.privkey});
    ASSERT_TRUE(loaded) << loaded.error().one_line();
    WebTransportCertificates& certificates = **loaded;
    EXPECT_EQ(served_sha256(certificates), first.leaf_sha256);
    // Hashes are only announced for the self-signed pair; with files there is nothing to give to
    // pages.
    EXPECT_FALSE(certificates.hashes_json());

    // Renewed in place, as a deploy hook writes them.
    e2e::ScratchDir renewed_dir;
    // Made in a directory of its own and then copied over the first pair's paths, because reload()
    // reads the same paths that were given at the start. The old leaf hash stays in `first` for
    // comparison.
    const auto renewed = deploy::make_test_certificate(renewed_dir.path(), 3);
    deploy::write_file(first.fullchain, deploy::read_file(renewed.fullchain));
    deploy::write_file(first.privkey, deploy::read_file(renewed.privkey));
    const auto reloaded = certificates.reload();
    ASSERT_TRUE(reloaded) << reloaded.error().one_line();
    EXPECT_EQ(served_sha256(certificates), renewed.leaf_sha256);

    e2e::ScratchDir other_dir;
    const auto other = deploy::make_test_certificate(other_dir.path(), 4);
    // Each row writes both files, so no row depends on the one before it. The reason shows how far
    // loading got: "certificate: " when the certificate itself cannot be read, "certificate and
    // key: " when it can but the key does not go with it, which includes an empty key.
    const struct {
        const char* name;
        std::string certificate, key;
        std::string reason;  // what the error says after the files' names
    } broken[] = {
        {"a broken certificate", "-----BEGIN CERTIFICATE-----\ngarbage\n", deploy::read_file(renewed.privkey),
         "certificate: "},
        {"a certificate cut short", deploy::read_file(renewed.fullchain).substr(0, 300),
         deploy::read_file(renewed.privkey), "certificate: "},
        {"a key of another certificate", deploy::read_file(renewed.fullchain), deploy::read_file(other.privkey),
         "certificate and key: "},
        {"an empty key", deploy::read_file(renewed.fullchain), "", "certificate and key: "},
    };
    for (const auto& c : broken) {
        SCOPED_TRACE(c.name);
        deploy::write_file(first.fullchain, c.certificate);
        deploy::write_file(first.privkey, c.key);
        const auto failed = certificates.reload();
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().one_line().starts_with(
            fmt::format("{} with {}: {}", first.fullchain, first.privkey, c.reason)))
            << failed.error().one_line();
        // Checked after every failure, so a bad reload neither clears the credentials nor leaves
        // them half replaced: the renewed pair goes on being served.
        EXPECT_EQ(served_sha256(certificates), renewed.leaf_sha256);
    }

    // A file that is gone: the same.
    std::filesystem::remove(first.fullchain);
    // The key file is still the empty one from the last row, yet the error is about the
    // certificate that cannot be read. A missing file is thus reported before the contents are
    // judged.
    const auto missing = certificates.reload();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().one_line().starts_with(
        fmt::format("{} with {}: cannot read {}: ", first.fullchain, first.privkey, first.fullchain)))
        << missing.error().one_line();
    EXPECT_EQ(served_sha256(certificates), renewed.leaf_sha256);
}

// Unlike a reload, the first load has no earlier credentials to fall back on, so a missing key
// makes from_files() itself fail. The outer message says what was being done, and the full line
// also names the path.
TEST(WebTransportCertificates, FilesThatDoNotLoadAtStartAreAnError) {
    e2e::ScratchDir dir;
    const auto certificate = deploy::make_test_certificate(dir.path());
    const auto key_missing =
        WebTransportCertificates::from_files({.certificate = certificate.fullchain, .key = dir.path() + "/none.pem"});
    ASSERT_FALSE(key_missing);
    EXPECT_EQ(key_missing.error().outermost(), "cannot load the WebTransport certificate");
    EXPECT_NE(key_missing.error().one_line().find(dir.path() + "/none.pem"), std::string::npos)
        << key_missing.error().one_line();
}

// The hashes pages are given are those of the certificates QUIC presents:
// the current one's now, the next one's after the rotation.
TEST(WebTransportCertificates, SelfSignedServesTheHashesItAnnounces) {
    asio::io_context main;
    const auto now = std::chrono::system_clock::now();
    auto made = WebTransportCertificates::self_signed(main, now);
    ASSERT_TRUE(made) << made.error().one_line();
    WebTransportCertificates& certificates = **made;
    // A self-signed instance has a pair and no files, so callers can tell the two kinds apart by
    // this pointer.
    EXPECT_EQ(certificates.files(), nullptr);
    ASSERT_TRUE(certificates.pair());
    const auto current = sha256_hex(certificates.pair()->current().sha256);
    const auto next = sha256_hex(certificates.pair()->next().sha256);
    EXPECT_EQ(served_sha256(certificates), current);
    const auto json = certificates.hashes_json();
    ASSERT_TRUE(json);
    EXPECT_NE(json->find(R"("current":{"sha256":")" + current + '"'), std::string::npos) << *json;
    EXPECT_NE(json->find(R"("next":{"sha256":")" + next + '"'), std::string::npos) << *json;
    // SIGHUP leaves a self-signed certificate alone.
    EXPECT_TRUE(certificates.reload());
    EXPECT_EQ(served_sha256(certificates), current);

    // Holds the credentials as a connection opened before the rotation would. They must still name
    // the old certificate afterwards, so a rotation replaces what is handed out and does not
    // change what is already in use.
    const auto open_connection_keeps = certificates.credentials().get();
    certificates.rotate(now + 6 * 24h);
    EXPECT_EQ(served_sha256(certificates), next);
    EXPECT_EQ(sha256_hex(open_connection_keeps->leaf_sha256()), current);
    const auto rotated = certificates.hashes_json();
    ASSERT_TRUE(rotated);
    EXPECT_NE(rotated->find(R"("current":{"sha256":")" + next + '"'), std::string::npos) << *rotated;
    // The old hash is gone from the whole text, so it is announced neither as current nor as next.
    EXPECT_EQ(rotated->find(current), std::string::npos) << *rotated;
    // Rotated at day 6, the pair is due again at day 12: six days after the time passed to
    // rotate().
    EXPECT_EQ(certificates.pair()->due(), now + 12 * 24h);
}

// A client that checks the certificate by its hash, as a page does with
// serverCertificateHashes, against an endpoint that reads the credentials.
struct PinnedClient {
    // Declared before the client, which is given a reference to it, so that it is destroyed after
    // the client.
    quic_test::Heard heard;
    std::unique_ptr<testkit::QuicClient> client;

    PinnedClient(asio::io_context& context, const quic::Endpoint& endpoint, const std::array<std::uint8_t, 32>& pin) {
        testkit::QuicClientOptions options;
        options.server = endpoint.local_address();
        options.certificate_sha256 = pin;
        auto connected = testkit::QuicClient::connect(context, options, heard);
        EXPECT_TRUE(connected) << connected.error().one_line();
        // When connecting fails the pointer stays null and the failure has been recorded, so the
        // constructor can still finish.
        if (connected) client = std::move(*connected);
        heard.connection = client.get();
        // Stops at a completed handshake or at an outcome, whichever comes first. A rejected
        // certificate therefore also ends the wait, and the caller has to look at `heard` to see
        // which it was. The endpoint runs on the same context, so this one loop drives both sides.
        EXPECT_TRUE(quic_test::run_until(context, [&] { return heard.handshake || heard.outcome; }));
    }
};

TEST(WebTransportCertificates, APageThatPinsTheCurrentOrTheNextHashConnectsAcrossARotation) {
    asio::io_context context;
    const auto now = std::chrono::system_clock::now();
    auto made = WebTransportCertificates::self_signed(context, now);
    ASSERT_TRUE(made) << made.error().one_line();
    WebTransportCertificates& certificates = **made;
    // Both hashes are copied before the rotation, as a page would have fetched them, and keep
    // these values when the pair moves on.
    const auto current = certificates.pair()->current().sha256;
    const auto next = certificates.pair()->next().sha256;

    quic::EndpointSettings settings;
    settings.listen = *SocketAddress::parse("127.0.0.1:0");
    // The endpoint is given a pointer to the credentials, not a certificate, so the rotation below
    // takes effect without reopening it. The certificates are declared earlier and so outlive the
    // endpoint.
    settings.credentials = &certificates.credentials();
    quic_test::Accepted accepted;
    auto endpoint = quic::Endpoint::open(context, settings, accepted);
    ASSERT_TRUE(endpoint) << endpoint.error().one_line();
    (*endpoint)->start();

    PinnedClient before(context, **endpoint, current);
    EXPECT_TRUE(before.heard.handshake);
    EXPECT_EQ(before.client->server_certificate_sha256(), current);
    // The pin is checked: the next one's hash does not fit yet.
    PinnedClient early(context, **endpoint, next);
    EXPECT_FALSE(early.heard.handshake);
    // The attempt ended with an error and did not merely stay unfinished.
    EXPECT_TRUE(early.heard.outcome && !early.heard.outcome->ok());

    certificates.rotate(now + 6 * 24h);
    // The same pin that was refused a moment ago now fits, because the rotation made the next
    // certificate the current one. A page that knows both hashes can thus connect on either side
    // of a rotation.
    PinnedClient after(context, **endpoint, next);
    EXPECT_TRUE(after.heard.handshake);
    EXPECT_EQ(after.client->server_certificate_sha256(), next);
}

}  // namespace
}  // namespace qm
