// Relaying a datagram must not touch the heap: a counting operator new,
// armed only on the bridge's own thread, watches 100,000 relayed datagrams.
#include "app/config.hpp"
#include "relay/connection.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace {
thread_local bool counting = false;
std::atomic<std::size_t> allocations{0};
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

Awaitable<void> accept_all(tcp::acceptor& acceptor, SharedState shared) {
    auto& context = static_cast<asio::io_context&>(acceptor.get_executor().context());
    for (;;) {
        tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor.async_accept(context, peer, use_tuple);
        if (ec) co_return;
        spawn_connection(std::move(socket), peer, shared);
    }
}

// Many connections with traffic in flight at once, so that operations
// complete in every order and no allocation cache is flattered by a
// strict one-at-a-time rhythm.
TEST(SteadyState, RelayingAllocatesNothingPerDatagram) {
    constexpr int CONNECTIONS = 16;
    constexpr int DATAGRAMS = 100'000;  // relayed, both directions together
    constexpr int ROUNDS = DATAGRAMS / (2 * CONNECTIONS);

    // The bridge side: one worker thread, as in the real process.
    asio::io_context bridge_context(1);
    HostLookups lookups;
    tcp::acceptor acceptor(bridge_context, {asio::ip::address_v4::loopback(), 0});
    auto config = Config::from_cli(Cli{});
    ASSERT_TRUE(config);
    SharedState shared{std::make_shared<const ConnectionPolicy>(config->connection), Resolver{&lookups}};
    asio::co_spawn(bridge_context, accept_all(acceptor, shared), asio::detached);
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

    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> clients;
    for (int i = 0; i < CONNECTIONS; ++i) {
        auto& ws = *clients.emplace_back(std::make_unique<websocket::stream<tcp::socket>>(client_context));
        ws.next_layer().connect(acceptor.local_endpoint());
        ws.next_layer().set_option(tcp::no_delay(true));
        ws.handshake("localhost", "/");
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
    for (int i = 0; i < ROUNDS; ++i) ASSERT_TRUE(round());
    const auto during = allocations.load() - before;
    EXPECT_EQ(during, 0u) << during << " allocations over " << 2 * ROUNDS * CONNECTIONS << " relayed datagrams";

    // The counter works: closing the connections allocates (their closing lines).
    for (auto& ws : clients) ws->close(websocket::close_code::normal);
    server.send_to(asio::buffer("q", 1), server.local_endpoint());
    echo.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    bridge_context.stop();
    bridge_thread.join();
    EXPECT_GT(allocations.load(), before);
}

}  // namespace
