// A connection ends once its client has gone, whatever the client sent last
// behind a relayed datagram: both halves stop and the task completes. The
// connection code runs in process on a thread of its own, with the game
// server (a one-datagram UDP echo) on that same thread, as the connection
// fuzzer found the hang: the echo comes back within the bridge's own turn of
// its event loop. The client is a plain blocking socket; all on loopback.
#include "app/config.hpp"
#include "relay/connection.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

// FIN, the opcode and a zero masking key: the payload goes as is.
std::string client_frame(std::uint8_t opcode, std::string_view payload) {
    std::string out(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        out += static_cast<char>(0x80 | payload.size());
    } else {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    }
    out.append(4, '\0');
    return out.append(payload);
}

std::string to_port(std::uint16_t port, std::string_view payload) {
    std::string prefixed{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    return client_frame(0x2, prefixed.append(payload));
}

// The payload of the next server frame; empty if the stream ends first.
std::string read_frame(tcp::socket& client) {
    error_code ec;
    std::array<std::uint8_t, 4> head{};
    asio::read(client, asio::buffer(head.data(), 2), ec);
    std::size_t size = head[1] & 0x7f;
    if (size == 126) {
        asio::read(client, asio::buffer(head.data() + 2, 2), ec);
        size = std::size_t{head[2]} << 8 | head[3];
    }
    std::string payload(size, '\0');
    asio::read(client, asio::buffer(payload), ec);
    return ec ? std::string() : payload;
}

// The bridge side's thread, stopped and joined however the test leaves.
struct Running {
    asio::io_context& context;
    std::thread thread{[this] { context.run(); }};
    ~Running() {
        context.stop();
        thread.join();
    }
};

struct Ending {
    const char* name;
    std::string last;          // sent right behind the datagram
    const char* outcome_part;  // found in the error; nullptr: the connection closed well
};

TEST(ConnectionEnd, EveryEndingBehindARelayedDatagramCompletesTheTask) {
    const std::uint16_t off_route = 1;  // + the game server's port
    const Ending endings[] = {
        {"end of stream", "", nullptr},
        {"close frame", client_frame(0x8, std::string("\x03\xe8", 2)), nullptr},
        {"frame to a port off the route", "", "not on allowlist"},
        {"text frame", client_frame(0x1, "text"), "non-binary"},
        {"frame too short", client_frame(0x2, "x"), "decode ws frame"},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        asio::io_context bridge_context(1);
        BlockingPool pool(1);
        tcp::acceptor acceptor(bridge_context, {asio::ip::address_v4::loopback(), 0});
        auto config = Config::from_cli(Cli{.default_world_port_offset = 2});
        ASSERT_TRUE(config);
        SharedState shared{std::make_shared<const ConnectionPolicy>(config->connection), Resolver{&pool}};

        std::promise<Result<void>> outcome;
        asio::co_spawn(
            bridge_context,
            [&]() -> Awaitable<void> {
                auto [ec, socket] = co_await acceptor.async_accept(bridge_context, use_tuple);
                if (ec)
                    outcome.set_value(to_error(ec));
                else
                    outcome.set_value(co_await handle_connection(std::move(socket), "test", shared));
            },
            asio::detached);
        UdpSocket server(bridge_context, {asio::ip::address_v4::loopback(), 0});
        const auto port = server.local_endpoint().port();
        asio::co_spawn(
            bridge_context,
            [&]() -> Awaitable<void> {
                std::array<char, 5000> buffer;
                udp::endpoint from;
                for (;;) {
                    auto [ec, n] = co_await server.async_receive_from(asio::buffer(buffer), from, use_tuple);
                    if (ec) co_return;
                    co_await server.async_send_to(asio::buffer(buffer.data(), n), from, use_tuple);
                }
            },
            asio::detached);
        Running bridge{bridge_context};

        asio::io_context client_context;
        tcp::socket client(client_context);
        client.connect(acceptor.local_endpoint());
        asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                                                     "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                     "Sec-WebSocket-Version: 13\r\n\r\n")));
        asio::streambuf response;
        asio::read_until(client, response, "\r\n\r\n");
        // Hello, datagram and ending in one write: the ending is already
        // buffered when the echo comes back.
        const std::string last =
            ending.last.empty() && ending.outcome_part != nullptr ? to_port(port + off_route, "elsewhere") : ending.last;
        asio::write(client, asio::buffer(client_frame(0x1, R"({"v":1,"host":"127.0.0.1","login_port":)" +
                                                               std::to_string(port) + "}") +
                                         to_port(port, "there and back") + to_port(port, "and again") + last));
        client.shutdown(tcp::socket::shutdown_send);
        EXPECT_NE(read_frame(client).find(R"("ok":true)"), std::string::npos);
        // Whatever the bridge still writes is read, so that it never waits on us.
        std::thread drain([&] {
            error_code ec;
            std::array<char, 4096> sink;
            while (!ec) client.read_some(asio::buffer(sink), ec);
        });

        auto ended = outcome.get_future();
        const bool completed = ended.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(completed) << "the connection outlived its client";
        if (!completed) ::shutdown(client.native_handle(), SHUT_RDWR);  // ends the drain
        drain.join();
        if (!completed) continue;
        const auto result = ended.get();
        if (ending.outcome_part == nullptr) {
            EXPECT_TRUE(result) << result.error().one_line();
        } else {
            ASSERT_FALSE(result);
            EXPECT_NE(result.error().one_line().find(ending.outcome_part), std::string::npos) << result.error().one_line();
        }
    }
}

}  // namespace
}  // namespace qm
