// Relaying a datagram must not touch the heap: a counting operator new,
// armed only on the bridge's own thread, watches 100,000 relayed datagrams
// over ws:// and over wss://, and 20,000 over WebTransport. The TLS
// library's own allocations are counted apart, through its allocation
// hooks, and reported.
#include "../net/in_process_bridge.hpp"
#include "../net/in_process_wt_bridge.hpp"
#include "../net/quic_loopback.hpp"
#include "app/config.hpp"
#include "relay/connection.hpp"
#include "test_certificate.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

namespace {
thread_local bool counting = false;
std::atomic<std::size_t> allocations{0};
std::atomic<std::size_t> library_allocations{0};

void* library_malloc(std::size_t size, const char*, int) {
    if (counting) library_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}
void* library_realloc(void* p, std::size_t size, const char*, int) {
    if (counting) library_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, size);
}
void library_free(void* p, const char*, int) { std::free(p); }

// Before anything else asks the library for memory, or it refuses the hooks.
struct LibraryHooks {
    bool installed = CRYPTO_set_mem_functions(library_malloc, library_realloc, library_free) == 1;
};
__attribute__((init_priority(101))) const LibraryHooks library_hooks;
}  // namespace

void* operator new(std::size_t size) {
    if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// GCC 12 inlines these, not operator new, and then falsely flags the free() (GCC bug 103993).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace qm;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;

// A connected client of the given transport, upgraded.
std::unique_ptr<websocket::stream<tcp::socket>> connect(asio::io_context& context, ssl::context*,
                                                        const tcp::endpoint& bridge) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(context);
    ws->next_layer().connect(bridge);
    ws->next_layer().set_option(tcp::no_delay(true));
    ws->handshake("localhost", "/");
    return ws;
}

std::unique_ptr<websocket::stream<beast::ssl_stream<tcp::socket>>> connect_tls(asio::io_context& context,
                                                                               ssl::context* tls,
                                                                               const tcp::endpoint& bridge) {
    auto ws = std::make_unique<websocket::stream<beast::ssl_stream<tcp::socket>>>(context, *tls);
    beast::get_lowest_layer(*ws).connect(bridge);
    beast::get_lowest_layer(*ws).set_option(tcp::no_delay(true));
    ws->next_layer().handshake(ssl::stream_base::client);
    ws->handshake("localhost", "/");
    return ws;
}

// Many connections with traffic in flight at once, so that operations
// complete in every order and no allocation cache is flattered by a
// strict one-at-a-time rhythm.
template <class Connect>
void relay_and_count(Connect connect_client, bool tls, Cli cli = {}) {
    constexpr int CONNECTIONS = 16;
    constexpr int DATAGRAMS = 100'000;  // relayed, both directions together
    constexpr int ROUNDS = DATAGRAMS / (2 * CONNECTIONS);
    ASSERT_TRUE(library_hooks.installed);

    // The bridge side: one worker thread, as in the real process.
    WorkerContext bridge_worker;
    asio::io_context& bridge_context = bridge_worker.context();
    HostLookups lookups;
    tcp::acceptor acceptor(bridge_context, {asio::ip::address_v4::loopback(), 0});
    auto config = Config::from_cli(std::move(cli));
    ASSERT_TRUE(config);
    bridge_worker.data().shared = {std::make_shared<const ConnectionPolicy>(config->connection), Resolver{&lookups}};
    std::shared_ptr<const TlsServerContext> server_tls;
    ssl::context client_tls(ssl::context::tls_client);
    if (tls) {
        const auto& certificate = deploy::shared_test_certificate();
        auto loaded = TlsServerContext::load({certificate.fullchain, certificate.privkey});
        ASSERT_TRUE(loaded) << loaded.error().one_line();
        server_tls = *loaded;
        client_tls.set_verify_mode(ssl::verify_none);
    }
    asio::co_spawn(bridge_context, accept_all(acceptor, bridge_worker.data(), server_tls), asio::detached);
    std::thread bridge_thread([&] {
        counting = true;
        bridge_context.run();
    });

    // The game server: echoes on its login port.
    asio::io_context client_context;
    udp::socket server(client_context, {asio::ip::address_v4::loopback(), 0});
    const auto server_port = server.local_endpoint().port();
    std::thread echo([&] {
        std::array<char, 5000> buf;
        udp::endpoint from;
        for (;;) {
            boost::system::error_code ec;
            const auto n = server.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec || (n == 1 && buf[0] == 'q')) return;
            server.send_to(asio::buffer(buf.data(), n), from, 0, ec);
        }
    });

    using Client = decltype(connect_client(client_context, &client_tls, acceptor.local_endpoint()));
    std::vector<Client> clients;
    for (int i = 0; i < CONNECTIONS; ++i) {
        auto& ws = *clients.emplace_back(connect_client(client_context, &client_tls, acceptor.local_endpoint()));
        ws.write(asio::buffer(R"({"v":1,"host":"127.0.0.1","login_port":)" + std::to_string(server_port) + "}"));
        beast::flat_buffer reply;
        ws.read(reply);
        ASSERT_NE(beast::buffers_to_string(reply.data()).find("\"ok\":true"), std::string::npos);
        ws.binary(true);
    }

    std::string frame(2 + 200, 'p');
    frame[0] = static_cast<char>(server_port >> 8);
    frame[1] = static_cast<char>(server_port & 0xff);
    beast::flat_buffer echoed;
    auto round = [&] {
        for (auto& ws : clients) ws->write(asio::buffer(frame));
        for (auto& ws : clients) {
            echoed.clear();
            ws->read(echoed);
            if (echoed.size() != frame.size()) return false;
        }
        return true;
    };
    // Warm-up: buffers and recycled operation state are allocated once.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(round());

    const auto before = allocations.load();
    const auto library_before = library_allocations.load();
    for (int i = 0; i < ROUNDS; ++i) ASSERT_TRUE(round());
    const auto during = allocations.load() - before;
    const auto library_during = library_allocations.load() - library_before;
    constexpr int RELAYED = 2 * ROUNDS * CONNECTIONS;
    EXPECT_EQ(during, 0u) << during << " allocations over " << RELAYED << " relayed datagrams";
    if (tls) {
        // The library's record layer allocates as it writes records: its
        // own, and freed again at once. Reported, not ours to remove.
        std::printf("[   info   ] the TLS library allocated %zu times over %d relayed datagrams (%.2f each)\n",
                    library_during, RELAYED, static_cast<double>(library_during) / RELAYED);
        ::testing::Test::RecordProperty("tls_library_allocations_per_datagram",
                                        std::to_string(static_cast<double>(library_during) / RELAYED));
    } else {
        EXPECT_EQ(library_during, 0u);
    }

    // The counter works: closing the connections allocates (their closing lines).
    for (auto& ws : clients) {
        // How the client's TLS ends after the close does not matter here.
        boost::system::error_code ignored;
        ws->close(websocket::close_code::normal, ignored);
    }
    server.send_to(asio::buffer("q", 1), server.local_endpoint());
    echo.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bridge_context.stop();
    bridge_thread.join();
    EXPECT_GT(allocations.load(), before);
}

TEST(SteadyState, RelayingAllocatesNothingPerDatagram) { relay_and_count(connect, false); }

TEST(SteadyState, RelayingOverTlsAllocatesNothingOfOurOwnPerDatagram) { relay_and_count(connect_tls, true); }

// Quotas every datagram is held to, high enough that none is dropped.
Cli with_datagram_quotas() {
    Cli cli;
    cli.max_datagram_rate = 1'000'000;
    cli.max_datagram_bytes = std::uint64_t{1} << 30;
    return cli;
}

TEST(SteadyState, RelayingUnderDatagramQuotasAllocatesNothingPerDatagram) {
    relay_and_count(connect, false, with_datagram_quotas());
}

// Over WebTransport the bridge's own code (the relay, HTTP/3, the QUIC
// endpoint) allocates nothing per datagram either; ngtcp2 and GnuTLS take
// their memory with malloc, which is not counted here.
void relay_over_webtransport_and_count(Cli cli = {}) {
    constexpr int SESSIONS = 8;
    constexpr int DATAGRAMS = 20'000;  // relayed, both directions together
    constexpr int ROUNDS = DATAGRAMS / (2 * SESSIONS);
    InProcessWtBridge bridge(std::move(cli));
    std::vector<std::unique_ptr<BlockingWebTransportClient>> clients;
    for (int i = 0; i < SESSIONS; ++i) {
        clients.push_back(bridge.relaying_client());
        ASSERT_TRUE(clients.back());
    }
    const std::string payload(200, 'p');
    auto round = [&] {
        for (auto& client : clients)
            if (!client->send_frame(bridge.game_server_port(), payload)) return false;
        for (auto& client : clients) {
            const auto echoed = client->next_frame();
            if (!echoed || echoed->payload.size() != payload.size()) return false;
        }
        return true;
    };
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(round());

    bridge.on_worker([](LoopData&) { return counting = true; });
    const auto before = allocations.load();
    for (int i = 0; i < ROUNDS; ++i) ASSERT_TRUE(round()) << "round " << i;
    const auto during = allocations.load() - before;
    EXPECT_EQ(during, 0u) << during << " allocations over " << 2 * ROUNDS * SESSIONS << " relayed datagrams";
    // The counter works: ending the sessions allocates (their closing lines).
    for (auto& client : clients) client->close(0, "");
    EXPECT_TRUE(bridge.eventually([](LoopData& loop) { return loop.connections.size() == 0; }));
    EXPECT_GT(allocations.load(), before);
    bridge.on_worker([](LoopData&) { return counting = false; });
}

TEST(SteadyState, RelayingOverWebTransportAllocatesNothingOfOurOwnPerDatagram) { relay_over_webtransport_and_count(); }

TEST(SteadyState, RelayingOverWebTransportUnderDatagramQuotasAllocatesNothingOfOurOwnPerDatagram) {
    relay_over_webtransport_and_count(with_datagram_quotas());
}

// The QUIC endpoint, on a thread of its own as a worker's, as the relay
// drives it: each datagram a client sends is taken in by the endpoint's
// event and sent back from outside it, as a game server's answer would be.
// ngtcp2 and GnuTLS allocate with malloc, which this does not count.
TEST(SteadyState, QuicDatagramsBothWaysAllocateNothingOfOurs) {
    constexpr int CONNECTIONS = 8;
    constexpr int ROUNDS = 3000;

    struct EchoLater final : quic::ConnectionEvents {
        asio::io_context* context = nullptr;
        quic::Connection* connection = nullptr;
        std::array<std::uint8_t, 1500> held{};
        std::size_t held_size = 0;
        void handshake_done() override {}
        void stream_data(quic::StreamId, std::uint64_t, std::span<const std::uint8_t>, bool) override {}
        void stream_reset(quic::StreamId, std::uint64_t) override {}
        void datagram(std::span<const std::uint8_t> payload) override {
            std::copy(payload.begin(), payload.end(), held.begin());
            held_size = payload.size();
            asio::post(*context, [this] {
                if (connection == nullptr) return;
                const std::span<const std::uint8_t> part(held.data(), held_size);
                (void)connection->send_datagram(std::span(&part, 1));
            });
        }
        void writable() override {}
        void path_changed(const SocketAddress&) override {}
        void closed(Result<void>) override { connection = nullptr; }
    };
    struct Echoes final : quic::Acceptor {
        asio::io_context* context = nullptr;
        std::array<EchoLater, CONNECTIONS> events;
        std::atomic<int> count{0};
        quic::ConnectionEvents* accept(quic::Connection& connection) override {
            const int index = count.load();
            if (index == CONNECTIONS) return nullptr;
            events[index].context = context;
            events[index].connection = &connection;
            count.store(index + 1);
            return &events[index];
        }
    };

    asio::io_context server_context;
    auto work = asio::make_work_guard(server_context);
    const auto credentials_made = quic_test::make_credentials(9);
    quic::CurrentCredentials credentials(credentials_made);
    Echoes echoes;
    echoes.context = &server_context;
    quic::EndpointSettings settings;
    settings.listen = *SocketAddress::parse("127.0.0.1:0");
    settings.credentials = &credentials;
    auto endpoint = quic::Endpoint::open(server_context, settings, echoes);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().one_line();
    (*endpoint)->start();
    std::thread server_thread([&] {
        counting = true;
        server_context.run();
    });

    asio::io_context client_context;
    std::array<quic_test::Heard, CONNECTIONS> heard;
    std::vector<std::unique_ptr<qm::testkit::QuicClient>> clients;
    qm::testkit::QuicClientOptions options;
    options.server = (*endpoint)->local_address();
    for (auto& one : heard) {
        auto client = qm::testkit::QuicClient::connect(client_context, options, one);
        ASSERT_TRUE(client.ok());
        one.connection = client->get();
        clients.push_back(std::move(*client));
    }
    ASSERT_TRUE(quic_test::run_until(client_context, [&] {
        return echoes.count.load() == CONNECTIONS &&
               std::all_of(heard.begin(), heard.end(), [](const auto& h) { return h.handshake; });
    }));

    const quic_test::Bytes frame = quic_test::pattern(2 + 200, 1);
    const std::span<const std::uint8_t> part = frame;
    std::size_t echoed = 0;
    auto round = [&] {
        for (auto& client : clients) {
            if (client->send_datagram(std::span(&part, 1)) != quic::DatagramSent::sent) return false;
            client->flush();
        }
        const std::size_t want = echoed + CONNECTIONS;
        const bool all_back = quic_test::run_until(client_context, [&] {
            std::size_t total = 0;
            for (auto& one : heard) total += one.datagrams.size();
            return total >= want;
        });
        echoed = want;
        for (auto& one : heard) one.datagrams.clear();
        echoed = 0;
        return all_back;
    };
    // Warm-up: recycled operation state, the batch, the routes.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(round());

    const auto before = allocations.load();
    for (int i = 0; i < ROUNDS; ++i) ASSERT_TRUE(round()) << "round " << i;
    const auto during = allocations.load() - before;
    constexpr int RELAYED = 2 * ROUNDS * CONNECTIONS;
    EXPECT_EQ(during, 0u) << during << " allocations over " << RELAYED << " datagrams";

    // The counter works: a close keeps its packet, to send again while closing.
    asio::post(server_context, [&] {
        if (echoes.events[0].connection != nullptr) echoes.events[0].connection->close(0, "done");
    });
    ASSERT_TRUE(quic_test::run_until(client_context, [&] { return heard[0].outcome.has_value(); }));
    work.reset();
    server_context.stop();
    server_thread.join();
    EXPECT_GT(allocations.load(), before);
}

}  // namespace
