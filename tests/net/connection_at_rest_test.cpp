// A relaying connection at rest holds no buffer: what a read or a receive
// landed in goes back to its worker as soon as it has been relayed, so that
// idle connections cost their waits and not 64 KiB each.
#include "in_process_bridge.hpp"

#include <gtest/gtest.h>


namespace qm {
namespace {

TEST(ConnectionAtRest, ARelayingConnectionGivesItsBuffersBack) {
    InProcessBridge bridge;
    const auto port = bridge.game_server_port();
    asio::io_context client_context;
    tcp::socket client(client_context);
    ASSERT_TRUE(start_relaying(client, bridge.endpoint(), port));
    for (int round = 0; round < 3; ++round) {
        asio::write(client, asio::buffer(to_port(port, "ping")));
        ASSERT_EQ(read_frame(client), std::string({static_cast<char>(port >> 8), static_cast<char>(port & 0xff)}) + "ping");
    }
    const auto [tcp_lent, udp_lent] =
        bridge.on_worker([](LoopData& loop) { return std::pair{loop.buffers.tcp.lent(), loop.buffers.udp.lent()}; });
    EXPECT_EQ(bridge.on_bridge([](Connection* connection, OpenConnections&) { return connection->phase(); }),
              Connection::Phase::relaying);
    EXPECT_EQ(tcp_lent, 0u) << "the read buffer stays with the idle connection";
    EXPECT_EQ(udp_lent, 0u) << "the receive buffer stays with the idle connection";
}

}  // namespace
}  // namespace qm
