// One QUIC connection between the test kit's client and the bridge's
// endpoint on loopback: the handshake, stream bytes and datagrams both ways,
// and the ways a connection ends.
#include "quic_loopback.hpp"

namespace qm::quic_test {
namespace {

using namespace std::chrono_literals;

// The client is told the hash of the server's own leaf certificate, so the handshake passes its
// check, and the hash it then reports must be that same one.
TEST(QuicConnection, HandshakeAgreesOnH3AndTheServersCertificate) {
    Loopback loop;
    // Declared before the client, here and in the tests below, so that it is destroyed after it:
    // the client reports its events into this object for as long as it lives.
    Heard client_heard;
    auto options = loop.options();
    options.certificate_sha256 = loop.first->leaf_sha256();
    auto client = loop.connect(client_heard, options);
    ASSERT_TRUE(client_heard.handshake);
    // An assertion, not an expectation: last() on the next lines needs a connection to have been
    // accepted.
    ASSERT_EQ(loop.accepted.heard.size(), 1u);
    EXPECT_TRUE(loop.accepted.last()->handshake);
    EXPECT_EQ(client->server_certificate_sha256(), loop.first->leaf_sha256());
    // The server sees the client's own address as its peer.
    EXPECT_EQ(loop.accepted.last()->connection->peer(), client->local_address());
}

// One way for the client to judge the certificate, and whether the handshake should succeed by it.
// The name becomes the test's suffix and part of a file name, so it must be unique and made of
// letters and digits.
struct CheckCase {
    const char* name;
    enum { server_hash, other_hash, server_as_ca, other_ca } check;
    bool accepted;
};

class QuicCertificateCheck : public testing::TestWithParam<CheckCase> {};

// The client judges the server's certificate by its hash, as a page with
// serverCertificateHashes does, or by a CA file (here the self-signed
// certificate itself, or another one).
TEST_P(QuicCertificateCheck, TheHandshakeEndsAsTheCheckSays) {
    const CheckCase& c = GetParam();
    Loopback loop;
    auto options = loop.options();
    // The case's name in the path gives each case a CA file of its own, so cases run side by side
    // do not overwrite one another's.
    const std::string ca_path = testing::TempDir() + "/quic_ca_" + c.name + ".pem";
    switch (c.check) {
    case CheckCase::server_hash:
        options.certificate_sha256 = loop.first->leaf_sha256();
        break;
    case CheckCase::other_hash:
        // The hash of a certificate this server does not present, so the check has to fail.
        options.certificate_sha256 = make_credentials(7)->leaf_sha256();
        break;
    case CheckCase::server_as_ca:
    case CheckCase::other_ca: {
        // The server's own certificate, or another, is the only trusted one.
        const Pem other = make_certificate(8);
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // file is complete before the client is given its path.
        std::ofstream(ca_path) << (c.check == CheckCase::server_as_ca ? loop.first_pem.chain : other.chain);
        options.ca_file = ca_path;
        break;
    }
    }
    Heard client_heard;
    auto client = testkit::QuicClient::connect(loop.context, options, client_heard);
    // Starting to connect succeeds in the refused cases too. The refusal comes later, as the
    // outcome the client hears while the context runs.
    ASSERT_TRUE(client.ok()) << client.error().one_line();
    // Ends at a refusal, or once both sides have finished the handshake. The client's flag alone
    // would not do, as the server may finish later and its flag is checked below. The test for an
    // empty list keeps last() from being called before the server has accepted anything.
    ASSERT_TRUE(run_until(loop.context, [&] {
        return client_heard.outcome.has_value() ||
               (client_heard.handshake && !loop.accepted.heard.empty() && loop.accepted.last()->handshake);
    }));
    EXPECT_EQ(client_heard.handshake, c.accepted);
    ASSERT_EQ(loop.accepted.heard.size(), 1u);
    Heard& server_heard = *loop.accepted.last();
    if (c.accepted) {
        EXPECT_TRUE(server_heard.handshake);
        // An accepted connection is still open here and has no outcome to look at; the rest is
        // about refused ones.
        return;
    }
    ASSERT_TRUE(client_heard.outcome.has_value());
    EXPECT_FALSE(client_heard.outcome->ok());
    // The server hears the client's alert, and frees the connection.
    ASSERT_TRUE(run_until(loop.context, [&] { return loop.endpoint->connection_count() == 0; }));
    ASSERT_TRUE(server_heard.outcome.has_value());
    EXPECT_FALSE(server_heard.outcome->ok());
    EXPECT_FALSE(server_heard.handshake);
}

// The last argument turns the case's name into the test's suffix, so a failure reads as ServerHash
// or OtherCa instead of an index.
INSTANTIATE_TEST_SUITE_P(Cases, QuicCertificateCheck,
                         testing::Values(CheckCase{"ServerHash", CheckCase::server_hash, true},
                                         CheckCase{"OtherHash", CheckCase::other_hash, false},
                                         CheckCase{"ServerAsCa", CheckCase::server_as_ca, true},
                                         CheckCase{"OtherCa", CheckCase::other_ca, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuicConnection, AClientThatDoesNotOfferH3IsRefusedInTheHandshake) {
    Loopback loop;
    Heard client_heard;
    auto options = loop.options();
    // The one option that differs from a working connection, so the refusal can come from nothing
    // else.
    options.alpn = "h2";
    auto client = testkit::QuicClient::connect(loop.context, options, client_heard);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(run_until(loop.context, [&] { return client_heard.outcome.has_value(); }));
    EXPECT_FALSE(client_heard.handshake);
    ASSERT_FALSE(client_heard.outcome->ok());
    // no_application_protocol, TLS alert 120, as QUIC error 0x100 + 120.
    EXPECT_NE(client_heard.outcome->error().one_line().find("0x178"), std::string::npos)
        << client_heard.outcome->error().one_line();
    ASSERT_TRUE(run_until(loop.context, [&] { return loop.endpoint->connection_count() == 0; }));
    // The server's side had already been handed a connection when the protocol was refused, so it
    // too must hear an end, with an error and without handshake_done() before it.
    ASSERT_EQ(loop.accepted.heard.size(), 1u);
    ASSERT_TRUE(loop.accepted.last()->outcome.has_value());
    EXPECT_FALSE(loop.accepted.last()->outcome->ok());
    EXPECT_FALSE(loop.accepted.last()->handshake);
}

// Far more than one packet, and more than a stream's initial window, so
// that both sides need acknowledgements and window updates to finish.
TEST(QuicConnection, StreamBytesGoBothWaysWithTheirEnd) {
    Loopback loop;
    Heard client_heard;
    auto client = loop.connect(client_heard);
    Heard& server_heard = *loop.accepted.last();

    const Bytes request = pattern(200 * 1024, 3);
    auto stream = client->open_bidi_stream();
    ASSERT_TRUE(stream.ok()) << stream.error().one_line();
    // The last argument marks the end of the stream. The write puts the bytes in the send buffer,
    // and flush() then sends what the windows allow; the rest follows as the context runs.
    ASSERT_TRUE(client->write_stream(*stream, request, true).ok());
    client->flush();
    // Waits for the stream's end, not for a byte count, so the comparison after it sees the whole
    // request and would also catch surplus bytes.
    ASSERT_TRUE(run_until(loop.context, [&] { return server_heard.fins.count(*stream) == 1; }));
    EXPECT_EQ(server_heard.streams[*stream], request);

    const Bytes reply = pattern(150 * 1024, 9);
    quic::Connection& server = *server_heard.connection;
    // The server answers on the id the client opened: a bidirectional stream has one id on both
    // sides, and ending the client's direction leaves the server's open.
    ASSERT_TRUE(server.write_stream(*stream, reply, true).ok());
    server.flush();
    ASSERT_TRUE(run_until(loop.context, [&] { return client_heard.fins.count(*stream) == 1; }));
    EXPECT_EQ(client_heard.streams[*stream], reply);

    // Everything written was acknowledged, so nothing is kept any more.
    ASSERT_TRUE(run_until(loop.context, [&] {
        return client->unacknowledged_stream_bytes() == 0 && server.unacknowledged_stream_bytes() == 0;
    }));
}

TEST(QuicConnection, ServerUnidirectionalStreamReachesTheClient) {
    Loopback loop;
    Heard client_heard;
    auto client = loop.connect(client_heard);
    quic::Connection& server = *loop.accepted.last()->connection;
    auto stream = server.open_uni_stream();
    ASSERT_TRUE(stream.ok());
    const Bytes settings = {0x00, 0x04, 0x00};
    ASSERT_TRUE(server.write_stream(*stream, settings, false).ok());
    server.flush();
    // The stream is left open, so there is no end to wait for and the size has to tell when the
    // bytes are there. The last check confirms that no end was reported.
    ASSERT_TRUE(run_until(loop.context, [&] { return client_heard.streams[*stream].size() == settings.size(); }));
    EXPECT_EQ(client_heard.streams[*stream], settings);
    EXPECT_EQ(client_heard.fins.count(*stream), 0u);
}

TEST(QuicConnection, AResetStreamReachesThePeerWithItsCodeAndDropsWhatWasKept) {
    Loopback loop;
    Heard client_heard;
    auto client = loop.connect(client_heard);
    Heard& server_heard = *loop.accepted.last();
    auto stream = client->open_bidi_stream();
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(client->write_stream(*stream, pattern(100, 1), false).ok());
    client->flush();
    // The first 100 bytes are delivered before the reset, so the server knows the stream and has
    // an exact count to compare with at the end.
    ASSERT_TRUE(run_until(loop.context, [&] { return server_heard.streams[*stream].size() == 100; }));
    // Not flushed on purpose: these 50,000 bytes are still in the send buffer when the stream is
    // reset.
    ASSERT_TRUE(client->write_stream(*stream, pattern(50'000, 2), false).ok());
    client->reset_stream(*stream, 0x10b);
    // Checked before the flush: the reset itself empties the buffer, without waiting for the peer
    // to acknowledge anything.
    EXPECT_EQ(client->unacknowledged_stream_bytes(), 0u);
    client->flush();
    ASSERT_TRUE(run_until(loop.context, [&] { return !server_heard.resets.empty(); }));
    for (const auto& [id, code] : server_heard.resets) {
        EXPECT_EQ(id, *stream);
        EXPECT_EQ(code, 0x10bu);
    }
    // What was queued but not yet sent when the stream was reset never goes.
    EXPECT_EQ(server_heard.streams[*stream].size(), 100u);
    // A reset is not an end of stream, so the server must not take the 100 bytes for a complete
    // message.
    EXPECT_EQ(server_heard.fins.count(*stream), 0u);
}

TEST(QuicConnection, WritesOverTheBoundAreRefusedWholeThenWritableAgain) {
    Loopback loop;
    Heard client_heard;
    auto client = loop.connect(client_heard);
    auto stream = client->open_bidi_stream();
    ASSERT_TRUE(stream.ok());
    // Leaves room for 10 bytes. The next write has 11, one too many, so a buffer that took what
    // fits would show up as 10 extra bytes.
    const Bytes big = pattern(quic::StreamSendBuffer::DEFAULT_BOUND - 10, 1);
    ASSERT_TRUE(client->write_stream(*stream, big, false).ok());
    const Bytes more = pattern(11, 2);
    const auto refused = client->write_stream(*stream, more, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(client->unacknowledged_stream_bytes(), big.size());  // nothing of `more` queued
    client->flush();
    // Acknowledgements of the first write make room, and writable() tells the writer to try the
    // refused bytes again.
    ASSERT_TRUE(run_until(loop.context, [&] { return client_heard.writable_calls > 0; }));
    EXPECT_TRUE(client->write_stream(*stream, more, true).ok());
    client->flush();
    Heard& server_heard = *loop.accepted.last();
    ASSERT_TRUE(run_until(loop.context, [&] { return server_heard.fins.count(*stream) == 1; }));
    // The refused bytes must appear once, directly after the first write: a part kept from the
    // refused attempt would repeat or shift them.
    Bytes expected = big;
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(server_heard.streams[*stream], expected);
}

// A layer that waits for its bytes to arrive (a close held behind a reply)
// hears when all are acknowledged, though nothing was refused.
TEST(QuicConnection, WritableWhenAllStreamBytesAreAcknowledged) {
    Loopback loop;
    Heard client_heard;
    auto client = loop.connect(client_heard);
    auto stream = client->open_bidi_stream();
    ASSERT_TRUE(stream.ok());
    ASSERT_TRUE(client->write_stream(*stream, pattern(300, 3), true).ok());
    EXPECT_EQ(client->unacknowledged_stream_bytes(), 300u);
    // Counted after the write and before the flush, so the call waited for below can come only
    // from what happens once the bytes are on their way.
    const int before = client_heard.writable_calls;
    client->flush();
    ASSERT_TRUE(run_until(loop.context, [&] { return client_heard.writable_calls > before; }));
    EXPECT_EQ(client->unacknowledged_stream_bytes(), 0u);
}

TEST(QuicConnection, DatagramsGoBothWaysFromGatheredParts) {
    Loopback loop;
    // Makes the server's side send back what it receives, so one run covers both directions.
    loop.accepted.echo_datagrams = true;
    Heard client_heard;
    auto client = loop.connect(client_heard);
    Heard& server_heard = *loop.accepted.last();
    const std::size_t limit = client->max_datagram_payload();
    ASSERT_GT(limit, 1000u);
    EXPECT_GT(server_heard.connection->max_datagram_payload(), 1000u);

    // A frame's port and its payload, as two parts of one datagram.
    const Bytes port = {0x1f, 0x90};
    std::vector<Bytes> sent;
    // With the two bytes of the port these make datagrams of 2, 3, 202 and exactly `limit` bytes:
    // an empty payload at one end, the largest that fits at the other.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{200}, limit - port.size()}) {
        const Bytes payload = pattern(size, static_cast<std::uint8_t>(size));
        // The payload lives for one turn of the loop, while the flush comes after the loop, so
        // this relies on send_datagram() being done with the parts when it returns.
        const std::span<const std::uint8_t> parts[] = {port, payload};
        ASSERT_EQ(client->send_datagram(parts), quic::DatagramSent::sent) << size;
        Bytes whole = port;
        whole.insert(whole.end(), payload.begin(), payload.end());
        sent.push_back(whole);
    }
    client->flush();
    // Loopback loses nothing: every one arrives, and comes back.
    ASSERT_TRUE(run_until(loop.context, [&] { return client_heard.datagrams.size() == sent.size(); }));
    // Unordered, as datagrams are.
    const auto as_set = [](const std::vector<Bytes>& all) {
        // A multiset ignores the order but still counts copies, so a datagram delivered twice in
        // place of another is noticed.
        std::multiset<std::string> out;
        for (const Bytes& one : all) out.emplace(one.begin(), one.end());
        return out;
    };
    EXPECT_EQ(as_set(server_heard.datagrams), as_set(sent));
    EXPECT_EQ(as_set(client_heard.datagrams), as_set(sent));
}

TEST(QuicConnection, ADatagramOverTheLimitIsTooBigAndNotSent) {
    Loopback loop;
    Heard client_heard;
    auto client = loop.connect(client_heard);
    Heard& server_heard = *loop.accepted.last();
    // Both ends are held to their own limit. The cast gives the two pointers one type, without
    // which the braced list could not be deduced.
    for (quic::Connection* side : {static_cast<quic::Connection*>(client.get()), server_heard.connection}) {
        // One byte over the limit, the nearest size that must be refused; the test above sends one
        // of exactly the limit.
        const Bytes frame = pattern(side->max_datagram_payload() + 1, 5);
        const std::span<const std::uint8_t> part = frame;
        EXPECT_EQ(side->send_datagram(std::span(&part, 1)), quic::DatagramSent::too_big);
        const Bytes large = pattern(4098, 5);  // a 4096-byte payload and its port
        const std::span<const std::uint8_t> large_part = large;
        EXPECT_EQ(side->send_datagram(std::span(&large_part, 1)), quic::DatagramSent::too_big);
    }
    // A small one after them still goes: nothing was left half-written.
    const Bytes small = {1, 2, 3};
    const std::span<const std::uint8_t> part = small;
    ASSERT_EQ(client->send_datagram(std::span(&part, 1)), quic::DatagramSent::sent);
    client->flush();
    ASSERT_TRUE(run_until(loop.context, [&] { return !server_heard.datagrams.empty(); }));
    // The whole list is compared, so it also shows that neither of the client's oversized
    // datagrams arrived in part or in full.
    EXPECT_EQ(server_heard.datagrams, std::vector<Bytes>{small});
}

// Which side closes, and with what. Code 0 with an empty reason stands for a clean close, which
// the other side hears as success.
struct CloseCase {
    const char* name;
    bool client_closes;
    std::uint64_t code;
    const char* reason;
};

class QuicClose : public testing::TestWithParam<CloseCase> {};

// Whoever closes hears closed() without error; the other side hears the
// code and the reason, or nothing wrong for code 0. Each hears it once.
TEST_P(QuicClose, BothSidesHearItOnceWithTheCodeAndReason) {
    const CloseCase& c = GetParam();
    Loopback loop;
    Heard client_heard;
    auto client = loop.connect(client_heard);
    Heard& server_heard = *loop.accepted.last();
    // The three references name the roles, so the checks below read the same whichever side
    // closes. For ClientGoingAway the closer is the client and the other is the server.
    quic::Connection& closer = c.client_closes ? static_cast<quic::Connection&>(*client) : *server_heard.connection;
    Heard& closer_heard = c.client_closes ? client_heard : server_heard;
    Heard& other_heard = c.client_closes ? server_heard : client_heard;

    // No flush() follows: close() has to get its message to the peer without one.
    closer.close(c.code, c.reason);
    ASSERT_TRUE(run_until(loop.context, [&] { return closer_heard.outcome && other_heard.outcome; }));
    EXPECT_TRUE(closer_heard.outcome->ok());
    if (c.code == 0) {
        EXPECT_TRUE(other_heard.outcome->ok());
    } else {
        ASSERT_FALSE(other_heard.outcome->ok());
        const std::string message = other_heard.outcome->error().one_line();
        // The message carries the code in hexadecimal, so 0x3e9 is looked for as the text "0x3e9".
        EXPECT_NE(message.find(fmt::format("{:#x}", c.code)), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
    // The endpoint frees the connection after its draining period.
    ASSERT_TRUE(run_until(loop.context, [&] { return loop.endpoint->connection_count() == 0; }));
    // Counted only after the server's connection is gone, so a second closed() during draining
    // would be seen. When the server was the closer, `closer` refers to a freed connection by now;
    // the Heard objects are still there.
    EXPECT_EQ(closer_heard.closed_calls, 1);
    EXPECT_EQ(other_heard.closed_calls, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuicClose,
                         testing::Values(CloseCase{"ClientGoingAway", true, 0x3e9, "going away"},
                                         CloseCase{"ServerGoingAway", false, 0x3e9, "going away"},
                                         CloseCase{"ServerClean", false, 0, ""},
                                         CloseCase{"ClientClean", true, 0, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuicConnection, CloseFromInsideAnEventIsTakenAfterIt) {
    Loopback loop;
    Heard client_heard;
    auto client = loop.connect(client_heard);
    Heard& server_heard = *loop.accepted.last();
    // The server closes as it hears a datagram, from within the callback.
    struct Closer final : quic::ConnectionEvents {
        // The end is passed on to the Heard it wraps, which is how the wait below learns of it.
        // Apart from datagram(), the other events are dropped.
        Heard& inner;
        explicit Closer(Heard& heard) : inner(heard) {}
        void handshake_done() override {}
        void stream_data(quic::StreamId, std::uint64_t, std::span<const std::uint8_t>, bool) override {}
        void stream_reset(quic::StreamId, std::uint64_t) override {}
        // The connection is still in the middle of handling the received packet here, so close()
        // must not destroy it or call closed() beneath this callback.
        void datagram(std::span<const std::uint8_t>) override { inner.connection->close(0x10c, "refused"); }
        void writable() override {}
        void path_changed(const SocketAddress&) override {}
        void closed(Result<void> outcome) override { inner.closed(std::move(outcome)); }
    } closer(server_heard);
    // Replaced after the handshake, so the original Heard has already recorded the connection that
    // datagram() closes.
    server_heard.connection->set_events(closer);
    const Bytes one = {7};
    const std::span<const std::uint8_t> part = one;
    ASSERT_EQ(client->send_datagram(std::span(&part, 1)), quic::DatagramSent::sent);
    client->flush();
    ASSERT_TRUE(run_until(loop.context, [&] { return client_heard.outcome && server_heard.outcome; }));
    ASSERT_FALSE(client_heard.outcome->ok());
    EXPECT_NE(client_heard.outcome->error().one_line().find("refused"), std::string::npos);
}

TEST(QuicConnection, IdleTimeoutEndsBothSides) {
    Loopback loop(300ms);
    Heard client_heard;
    auto client = loop.connect(client_heard, loop.options(300ms));
    Heard& server_heard = *loop.accepted.last();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until(loop.context, [&] { return client_heard.outcome && server_heard.outcome; }, 5s));
    // Below the 300 ms timeout because the idle time runs from the last packet, which may have
    // come before `start` was taken.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    ASSERT_FALSE(server_heard.outcome->ok());
    EXPECT_EQ(server_heard.outcome->error().one_line(), "idle timeout");
    // No wait here, unlike after a close(): a connection that timed out has no draining period and
    // is freed at once.
    EXPECT_EQ(loop.endpoint->connection_count(), 0u);
}

TEST(QuicConnection, PingsKeepAnIdleConnectionOpen) {
    Loopback loop(400ms);
    Heard client_heard;
    auto client = loop.connect(client_heard, loop.options(400ms));
    Heard& server_heard = *loop.accepted.last();
    // A server ping every 100 ms for a second: over twice the idle timeout.
    asio::steady_timer ticker(loop.context);
    int pings = 0;
    std::function<void()> tick = [&] {
        // Pings go out on calls 1 to 10, at about 0 to 900 ms; the eleventh call makes the count
        // 11 and stops. The null check covers a connection that ended early, which must not be
        // pinged.
        if (server_heard.connection == nullptr || ++pings > 10) return;
        server_heard.connection->ping();
        ticker.expires_after(100ms);
        ticker.async_wait([&](const error_code&) { tick(); });
    };
    tick();
    // The wait normally ends because the count passed 10, and then neither side may have an
    // outcome. Should it run out of time instead, this expectation would pass, and the count
    // checked next is what fails.
    EXPECT_FALSE(run_until(loop.context, [&] { return client_heard.outcome || server_heard.outcome || pings > 10; }, 3s) &&
                 (client_heard.outcome || server_heard.outcome));
    EXPECT_GT(pings, 10);
    // Once the pings stop, the idle timeout ends it.
    ASSERT_TRUE(run_until(loop.context, [&] { return client_heard.outcome && server_heard.outcome; }, 5s));
}

}  // namespace
}  // namespace qm::quic_test
