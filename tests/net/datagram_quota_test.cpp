// Datagram quotas per connection, in process, over both transports: a
// client that sends ten times its quota at one instant gets exactly its
// burst through and the rest counted as dropped, and goes on relaying once
// the (held) worker clock has given it more.
#include "net/in_process_bridge.hpp"
#include "net/in_process_wt_bridge.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using namespace std::chrono_literals;

struct QuotaCase {
    const char* name;
    std::uint32_t rate;
    std::optional<std::uint64_t> bytes;
    std::size_t payload_bytes;
    std::uint64_t sent;
    std::uint64_t through;
};

// Ten times each quota; the tighter one decides.
const QuotaCase CASES[] = {
    {"datagrams", 20, {}, 8, 200, 20},
    {"bytes", 0, 1024, 64, 160, 16},
    {"both, the bytes tighter", 30, 1000, 100, 100, 10},
    {"both, the count tighter", 10, 64 * 1024, 100, 100, 10},
};

Cli quota_cli(const QuotaCase& c) {
    Cli cli;
    cli.max_datagram_rate = c.rate;
    cli.max_datagram_bytes = c.bytes;
    return cli;
}

std::uint64_t relayed_to_server(LoopData& loop) {
    return loop.metrics.datagrams[static_cast<std::size_t>(Direction::to_server)].get();
}
std::uint64_t dropped_for_rate(LoopData& loop) {
    return loop.metrics.datagrams_dropped[static_cast<std::size_t>(DropReason::rate)].get();
}

// Every datagram accounted for: `through` relayed, the rest dropped for the quota.
template <class Bridge>
void expect_accounted(Bridge& bridge, std::uint64_t through, std::uint64_t dropped) {
    EXPECT_TRUE(bridge.eventually([&](LoopData& loop) {
        return relayed_to_server(loop) + dropped_for_rate(loop) >= through + dropped;
    }));
    EXPECT_EQ(bridge.on_worker(relayed_to_server), through);
    EXPECT_EQ(bridge.on_worker(dropped_for_rate), dropped);
}

TEST(DatagramQuota, WebSocketClientOverItsQuotaGetsExactlyOneBurstThrough) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        InProcessBridge bridge(quota_cli(c));
        bridge.hold_clock();
        asio::io_context client_context;
        tcp::socket client(client_context);
        ASSERT_TRUE(start_relaying(client, bridge.endpoint(), bridge.game_server_port()));
        const std::string payload(c.payload_bytes, 'q');
        std::string flood;
        for (std::uint64_t i = 0; i < c.sent; ++i) flood += to_port(bridge.game_server_port(), payload);
        asio::write(client, asio::buffer(flood));
        expect_accounted(bridge, c.through, c.sent - c.through);
        for (std::uint64_t i = 0; i < c.through; ++i) ASSERT_EQ(read_frame(client).substr(2), payload) << i;

        // A second later the connection relays again, and nothing was left behind.
        bridge.advance_clock(1s);
        asio::write(client, asio::buffer(to_port(bridge.game_server_port(), "after")));
        EXPECT_EQ(read_frame(client).substr(2), "after");
        EXPECT_EQ(bridge.on_worker(relayed_to_server), c.through + 1);
        EXPECT_EQ(bridge.on_worker(dropped_for_rate), c.sent - c.through);
        EXPECT_EQ(bridge.on_bridge([](Connection* connection, OpenConnections&) { return connection != nullptr; }),
                  true);
    }
}

TEST(DatagramQuota, WebTransportClientOverItsQuotaGetsExactlyOneBurstThrough) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        InProcessWtBridge bridge(quota_cli(c));
        bridge.hold_clock();
        auto client = bridge.relaying_client();
        ASSERT_TRUE(client);
        const std::string payload(c.payload_bytes, 'q');
        for (std::uint64_t i = 0; i < c.sent; ++i) {
            const auto sent = client->send_frame(bridge.game_server_port(), payload, testkit::SendPath::datagram);
            ASSERT_TRUE(sent) << sent.error().one_line();
        }
        expect_accounted(bridge, c.through, c.sent - c.through);
        for (std::uint64_t i = 0; i < c.through; ++i) {
            const auto echoed = client->next_frame();
            ASSERT_TRUE(echoed) << i;
            EXPECT_EQ(echoed->payload, payload);
        }

        bridge.advance_clock(1s);
        ASSERT_TRUE(client->send_frame(bridge.game_server_port(), "after", testkit::SendPath::datagram));
        const auto echoed = client->next_frame();
        ASSERT_TRUE(echoed);
        EXPECT_EQ(echoed->payload, "after");
        EXPECT_FALSE(client->wait_end(50ms)) << "the quota ended the session";
        EXPECT_EQ(bridge.on_worker(dropped_for_rate), c.sent - c.through);
    }
}

// The game server's side is not limited: a burst back from it all arrives.
TEST(DatagramQuota, DatagramsFromTheServerAreNotLimited) {
    Cli cli;
    cli.max_datagram_rate = 1;
    InProcessWtBridge bridge(cli);
    bridge.hold_clock();
    auto client = bridge.relaying_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_frame(bridge.game_server_port(), "hello", testkit::SendPath::datagram));
    ASSERT_TRUE(client->next_frame());
    for (int i = 0; i < 20; ++i) bridge.game_server_sends("from the server " + std::to_string(i));
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(client->next_frame()) << i;
    EXPECT_EQ(bridge.on_worker(dropped_for_rate), 0u);
}

}  // namespace
}  // namespace qm
