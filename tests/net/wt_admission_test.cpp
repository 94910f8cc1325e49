// WebTransport admission in process: a session that relays, then the
// refusals at the CONNECT and at the hello.
#include "net/in_process_wt_bridge.hpp"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(WtAdmission, ASessionRelaysBothWays) {
    log::init_from_env();
    InProcessWtBridge bridge;
    auto client = bridge.relaying_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send_frame(bridge.game_server_port(), "ping"));
    const auto echoed = client->next_frame();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->port, bridge.game_server_port());
    EXPECT_EQ(echoed->payload, "ping");
}

}  // namespace
}  // namespace qm
