// A connection ends once its client has gone, whatever the client sent last
// behind a relayed datagram: both halves stop and the task completes. The
// connection code runs in process on a thread of its own, with the game
// server (a one-datagram UDP echo) on that same thread, as the connection
// fuzzer found the hang: the echo comes back within the bridge's own turn of
// its event loop. The client is a plain blocking socket; all on loopback.
#include "in_process_bridge.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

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
        InProcessBridge bridge(Cli{.default_world_port_offset = 2});
        const auto port = bridge.game_server_port();
        asio::io_context client_context;
        tcp::socket client(client_context);
        client.connect(bridge.endpoint());
        upgrade(client);
        // Hello, datagram and ending in one write: the ending is already
        // buffered when the echo comes back.
        const std::string last =
            ending.last.empty() && ending.outcome_part != nullptr ? to_port(port + off_route, "elsewhere") : ending.last;
        asio::write(client,
                    asio::buffer(hello(port) + to_port(port, "there and back") + to_port(port, "and again") + last));
        client.shutdown(tcp::socket::shutdown_send);
        EXPECT_NE(read_frame(client).find(R"("ok":true)"), std::string::npos);
        // Whatever the bridge still writes is read, so that it never waits on us.
        std::thread drain([&] {
            error_code ec;
            std::array<char, 4096> sink;
            while (!ec) client.read_some(asio::buffer(sink), ec);
        });

        auto ended = bridge.outcome();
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
