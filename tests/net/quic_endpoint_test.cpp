// What the bridge's QUIC endpoint does beyond one connection: credentials
// swapped under open connections, refusals, version negotiation, a client
// that moves (to another port, and onto another worker's socket), the
// graceful stop.
#include "quic_loopback.hpp"

namespace qm::quic_test {
namespace {

using namespace std::chrono_literals;

// A datagram from `from` that comes back through the server's echo.
bool echoes(asio::io_context& context, quic::Connection& from, Heard& heard, std::uint8_t tag) {
    const Bytes one = {tag, 0x42};
    const std::span<const std::uint8_t> part = one;
    if (from.send_datagram(std::span(&part, 1)) != quic::DatagramSent::sent) return false;
    from.flush();
    return run_until(context, [&] {
        return std::find(heard.datagrams.begin(), heard.datagrams.end(), one) != heard.datagrams.end();
    });
}

// A port the kernel chooses is never one that another endpoint holds: two
// sharing one would split their clients' packets between them (concurrent
// tests of one user would meet each other's clients). With 600 endpoints
// among 28,000 ports, a kernel choice that shares repeats a port almost
// surely.
TEST(QuicEndpoint, EndpointsOnPortZeroEachGetAPortOfTheirOwn) {
    asio::io_context context;
    quic::CurrentCredentials credentials(make_credentials(6));
    Accepted accepted;
    std::vector<std::unique_ptr<quic::Endpoint>> endpoints;
    std::set<std::uint16_t> ports;
    for (int i = 0; i < 600; ++i) {
        quic::EndpointSettings settings;
        settings.listen = *SocketAddress::parse("127.0.0.1:0");
        settings.credentials = &credentials;
        auto opened = quic::Endpoint::open(context, settings, accepted);
        ASSERT_TRUE(opened.ok()) << opened.error().one_line();
        ports.insert((*opened)->local_address().port);
        endpoints.push_back(std::move(*opened));
    }
    EXPECT_EQ(ports.size(), endpoints.size());
}

TEST(QuicEndpoint, NewConnectionsGetSwappedCredentialsAndOpenOnesKeepWorking) {
    Loopback loop;
    loop.accepted.echo_datagrams = true;
    Heard first_heard;
    auto first = loop.connect(first_heard);
    ASSERT_EQ(first->server_certificate_sha256(), loop.first->leaf_sha256());

    const auto second = make_credentials(2);
    ASSERT_NE(second->leaf_sha256(), loop.first->leaf_sha256());
    loop.credentials.replace(second);

    Heard second_heard;
    auto options = loop.options();
    options.certificate_sha256 = second->leaf_sha256();
    auto next = loop.connect(second_heard, options);
    ASSERT_TRUE(second_heard.handshake);
    EXPECT_EQ(next->server_certificate_sha256(), second->leaf_sha256());
    EXPECT_TRUE(echoes(loop.context, *first, first_heard, 1));
    EXPECT_TRUE(echoes(loop.context, *next, second_heard, 2));
}

TEST(QuicEndpoint, CredentialsFromFilesNameTheFileThatFails) {
    const Pem pem = make_certificate(3);
    const std::string dir = testing::TempDir();
    const std::string cert = dir + "/quic_cert.pem", key = dir + "/quic_key.pem", broken = dir + "/quic_broken.pem";
    std::ofstream(cert) << pem.chain;
    std::ofstream(key) << pem.key;
    std::ofstream(broken) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
    auto good = quic::ServerCredentials::from_files(cert, key);
    ASSERT_TRUE(good.ok()) << good.error().one_line();

    auto missing = quic::ServerCredentials::from_files(dir + "/absent.pem", key);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().one_line().find("absent.pem"), std::string::npos) << missing.error().one_line();
    auto unreadable = quic::ServerCredentials::from_files(broken, key);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_NE(unreadable.error().one_line().find("quic_broken.pem"), std::string::npos);
    // A key that is not the certificate's.
    auto mismatched = quic::ServerCredentials::from_pem(pem.chain, make_certificate(4).key);
    EXPECT_FALSE(mismatched.ok());
}

TEST(QuicEndpoint, ARefusedConnectionGetsNoAnswerAndLeavesNothing) {
    Loopback loop;
    loop.accepted.refuse = true;
    Heard heard;
    auto client = testkit::QuicClient::connect(loop.context, loop.options(400ms), heard);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(run_until(loop.context, [&] { return heard.outcome.has_value(); }));
    EXPECT_FALSE(heard.handshake);
    EXPECT_FALSE(heard.outcome->ok());
    EXPECT_GE(loop.accepted.asked, 1);
    EXPECT_EQ(loop.endpoint->counts().refused, static_cast<std::uint64_t>(loop.accepted.asked));
    EXPECT_EQ(loop.endpoint->connection_count(), 0u);
}

TEST(QuicEndpoint, AHandshakeTheClientAbandonsEndsAtTheHandshakeTimeout) {
    Loopback loop(30s, 300ms);
    {
        Heard heard;
        auto client = ::qm::testkit::QuicClient::connect(loop.context, loop.options(), heard);
        ASSERT_TRUE(client.ok());
        // Its first Initial reaches the endpoint; then it is gone, silently.
        ASSERT_TRUE(run_until(loop.context, [&] { return loop.accepted.asked == 1; }));
    }
    Heard& server_heard = *loop.accepted.last();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_until(loop.context, [&] { return server_heard.outcome.has_value(); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    ASSERT_FALSE(server_heard.outcome->ok());
    EXPECT_EQ(server_heard.outcome->error().one_line(), "handshake timed out");
    EXPECT_FALSE(server_heard.handshake);
    EXPECT_EQ(loop.endpoint->connection_count(), 0u);
}

TEST(QuicEndpoint, AnUnknownVersionInAFullSizePacketIsAnsweredWithVersionNegotiation) {
    Loopback loop;
    UdpSocket raw(loop.context);
    raw.open(udp::v4());
    // A long header of version 0x0a0a0a0a with 8-byte connection IDs, padded
    // as a first packet must be.
    Bytes packet(1200, 0);
    const Bytes head = {0xc0, 0x0a, 0x0a, 0x0a, 0x0a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::copy(head.begin(), head.end(), packet.begin());
    const udp::endpoint server(asio::ip::make_address("127.0.0.1"), loop.endpoint->local_address().port);
    // One too short to be a first packet gets no answer: that would amplify.
    raw.send_to(asio::buffer(packet.data(), 100), server);
    raw.send_to(asio::buffer(packet), server);
    std::array<std::uint8_t, 1500> answer{};
    std::size_t answered = 0;
    raw.async_receive(asio::buffer(answer), [&](const error_code& ec, std::size_t n) { answered = ec ? 0 : n; });
    ASSERT_TRUE(run_until(loop.context, [&] { return answered > 0; }));
    ASSERT_GE(answered, 7u + 16u + 4u);
    EXPECT_NE(answer[0] & 0x80, 0);
    EXPECT_EQ(answer[1] | answer[2] | answer[3] | answer[4], 0);  // version 0: negotiation
    // The IDs come back swapped: ours as theirs.
    EXPECT_EQ(answer[5], 8);
    EXPECT_TRUE(std::equal(answer.begin() + 6, answer.begin() + 14, head.begin() + 15));
    bool lists_v1 = false;
    for (std::size_t at = 6 + 8 + 1 + 8; at + 4 <= answered; at += 4) {
        lists_v1 |= answer[at] == 0 && answer[at + 1] == 0 && answer[at + 2] == 0 && answer[at + 3] == 1;
    }
    EXPECT_TRUE(lists_v1);
    EXPECT_EQ(loop.endpoint->counts().version_negotiations, 1u);
    EXPECT_EQ(loop.accepted.asked, 0);
}

TEST(QuicEndpoint, AClientOnANewPortKeepsItsConnectionAndTheServerHearsTheNewPath) {
    Loopback loop;
    loop.accepted.echo_datagrams = true;
    Heard heard;
    auto client = loop.connect(heard);
    Heard& server_heard = *loop.accepted.last();
    ASSERT_TRUE(echoes(loop.context, *client, heard, 1));  // the handshake is confirmed by now
    const SocketAddress before = client->local_address();

    ASSERT_TRUE(client->migrate().ok());
    ASSERT_NE(client->local_address().port, before.port);
    ASSERT_TRUE(run_until(loop.context, [&] { return !server_heard.paths.empty(); }));
    EXPECT_EQ(server_heard.paths.back(), client->local_address());
    EXPECT_EQ(server_heard.connection->peer(), client->local_address());
    EXPECT_TRUE(echoes(loop.context, *client, heard, 2));
    EXPECT_EQ(loop.accepted.heard.size(), 1u);  // the same connection, not a new one
}

// Two workers on one port, as the bridge runs them. The kernel picks the
// socket by the client's address, so a client that moves may land on the
// other worker's; it moves until it does (each port is a fresh draw).
TEST(QuicEndpoint, PacketsOnAnotherWorkersSocketAreHandedToTheOwner) {
    asio::io_context context;
    const auto credentials_made = make_credentials(5);
    quic::CurrentCredentials credentials(credentials_made);
    std::array<Accepted, 2> accepted;
    std::array<std::unique_ptr<quic::Endpoint>, 2> endpoints;
    std::uint16_t port = 0;
    for (std::uint8_t worker = 0; worker < 2; ++worker) {
        quic::EndpointSettings settings;
        settings.listen = *SocketAddress::parse(fmt::format("127.0.0.1:{}", port));
        settings.worker_index = worker;
        settings.credentials = &credentials;
        accepted[worker].echo_datagrams = true;
        auto opened = quic::Endpoint::open(context, settings, accepted[worker]);
        ASSERT_TRUE(opened.ok()) << opened.error().one_line();
        endpoints[worker] = std::move(*opened);
        port = endpoints[worker]->local_address().port;
    }
    const std::array<quic::Endpoint*, 2> table = {endpoints[0].get(), endpoints[1].get()};
    for (auto& endpoint : endpoints) {
        endpoint->set_siblings(table);
        endpoint->start();
    }

    testkit::QuicClientOptions options;
    options.server = endpoints[0]->local_address();
    Heard heard;
    auto made = testkit::QuicClient::connect(context, options, heard);
    ASSERT_TRUE(made.ok());
    auto& client = *made;
    heard.connection = client.get();
    ASSERT_TRUE(run_until(context, [&] {
        return heard.handshake && accepted[0].heard.size() + accepted[1].heard.size() == 1 &&
               (accepted[0].heard.empty() ? accepted[1] : accepted[0]).last()->handshake;
    }));
    const int owner = accepted[0].heard.empty() ? 1 : 0;
    const int other = 1 - owner;
    Heard& server_heard = *accepted[owner].last();
    ASSERT_TRUE(echoes(context, *client, heard, 0));

    int moves = 0;
    while (endpoints[other]->counts().handed_over == 0 && moves < 16) {
        ++moves;
        // Each move uses up one of the server's spare IDs until it sends more.
        ASSERT_TRUE(run_until(context, [&] { return client->migrate().ok(); })) << "move " << moves;
        ASSERT_TRUE(run_until(context, [&] { return server_heard.paths.size() == static_cast<std::size_t>(moves); }))
            << "move " << moves;
        ASSERT_TRUE(echoes(context, *client, heard, static_cast<std::uint8_t>(moves)));
    }
    ASSERT_GT(endpoints[other]->counts().handed_over, 0u) << "the kernel never chose the other socket";
    EXPECT_EQ(endpoints[owner]->counts().taken_over, endpoints[other]->counts().handed_over);
    EXPECT_EQ(server_heard.paths.back(), client->local_address());
    // The other worker made no connection of its own of them.
    EXPECT_EQ(accepted[other].asked, 0);
    EXPECT_EQ(endpoints[other]->connection_count(), 0u);
    // Streams work through the hand-over too.
    auto stream = client->open_bidi_stream();
    ASSERT_TRUE(stream.ok());
    const Bytes hello = pattern(5000, 4);
    ASSERT_TRUE(client->write_stream(*stream, hello, true).ok());
    client->flush();
    ASSERT_TRUE(run_until(context, [&] { return server_heard.fins.count(*stream) == 1; }));
    EXPECT_EQ(server_heard.streams[*stream], hello);
}

TEST(QuicEndpoint, StopRefusesNewClientsAndEndsOnceTheOpenOnesAreClosed) {
    Loopback loop;
    Heard heard;
    auto client = loop.connect(heard);
    Heard& server_heard = *loop.accepted.last();
    bool done = false;
    loop.endpoint->stop(std::chrono::steady_clock::now() + 10s, [&] { done = true; });

    Heard late_heard;
    auto late = testkit::QuicClient::connect(loop.context, loop.options(300ms), late_heard);
    ASSERT_TRUE(late.ok());
    ASSERT_TRUE(run_until(loop.context, [&] { return late_heard.outcome.has_value(); }));
    EXPECT_FALSE(late_heard.handshake);
    EXPECT_EQ(loop.accepted.asked, 1);
    EXPECT_FALSE(done);

    // The layer above closes what is open, as a graceful stop does.
    server_heard.connection->close(0x3e9, "going away");
    ASSERT_TRUE(run_until(loop.context, [&] { return done; }));
    ASSERT_TRUE(heard.outcome.has_value());
    EXPECT_NE(heard.outcome->error().one_line().find("going away"), std::string::npos);
    EXPECT_EQ(loop.endpoint->connection_count(), 0u);
}

TEST(QuicEndpoint, StopEndsAtItsDeadlineWhatIsStillOpen) {
    Loopback loop;
    Heard heard;
    auto client = loop.connect(heard);
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    loop.endpoint->stop(start + 300ms, [&] { done = true; });
    ASSERT_TRUE(run_until(loop.context, [&] { return done; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(loop.endpoint->connection_count(), 0u);
    // The client heard the close that went out at the deadline.
    ASSERT_TRUE(run_until(loop.context, [&] { return heard.outcome.has_value(); }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace qm::quic_test
