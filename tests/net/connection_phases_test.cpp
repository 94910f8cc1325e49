// A connection's phase follows it from accept to end, and a client that
// vanishes (a reset) at any step ends the connection there: its run
// completes, it leaves its worker's open connections, and nothing waits on.
#include "in_process_bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Phase = Connection::Phase;

// The client's steps, in order; the scenario stops after the first `steps`.
enum class Step { connect, upgrade, handshake, relay };

struct Vanishing {
    const char* name;
    int steps;
    Phase phase;  // the connection's, when the client vanishes
};

// The connection's phase, or nullopt once it has gone.
std::optional<Phase> phase_of(InProcessBridge& bridge) {
    return bridge.on_bridge([](Connection* connection, OpenConnections&) -> std::optional<Phase> {
        if (connection == nullptr) return std::nullopt;
        return connection->phase();
    });
}

// Polls on the bridge's thread: an accept or a read may still be on its way.
std::optional<Phase> phase_once_settled(InProcessBridge& bridge, Phase expected) {
    for (int i = 0; i < 200; ++i) {
        const auto phase = phase_of(bridge);
        if (phase == expected) return phase;
        std::this_thread::sleep_for(5ms);
    }
    return phase_of(bridge);
}

TEST(ConnectionPhases, EachStepAdvancesThePhaseAndAResetEndsTheConnectionInAny) {
    const Vanishing cases[] = {
        {"after connecting", 1, Phase::upgrading},
        {"after the upgrade", 2, Phase::handshaking},
        {"after the handshake", 3, Phase::relaying},
        {"after a relayed datagram", 4, Phase::relaying},
    };
    for (const Vanishing& vanishing : cases) {
        SCOPED_TRACE(vanishing.name);
        InProcessBridge bridge;
        const auto port = bridge.game_server_port();
        asio::io_context client_context;
        tcp::socket client(client_context);
        for (int step = 0; step < vanishing.steps; ++step) {
            switch (static_cast<Step>(step)) {
                case Step::connect: client.connect(bridge.endpoint()); break;
                case Step::upgrade: upgrade(client); break;
                case Step::handshake:
                    asio::write(client, asio::buffer(hello(port)));
                    EXPECT_NE(read_frame(client).find(R"("ok":true)"), std::string::npos);
                    break;
                case Step::relay:
                    asio::write(client, asio::buffer(to_port(port, "ping")));
                    EXPECT_EQ(read_frame(client), std::string({static_cast<char>(port >> 8),
                                                               static_cast<char>(port & 0xff)}) + "ping");
                    break;
            }
        }
        EXPECT_EQ(phase_once_settled(bridge, vanishing.phase), vanishing.phase);
        EXPECT_EQ(bridge.on_bridge([](Connection*, OpenConnections& open) { return open.size(); }), 1u);

        // A reset: the connection learns of it from whatever it waits on.
        client.set_option(asio::socket_base::linger(true, 0));
        client.close();

        auto ended = bridge.outcome();
        ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "the connection outlived its client";
        EXPECT_FALSE(ended.get()) << "a reset is no orderly end";
        EXPECT_EQ(phase_of(bridge), std::nullopt);
        EXPECT_EQ(bridge.on_bridge([](Connection*, OpenConnections& open) { return open.size(); }), 0u);
    }
}

}  // namespace
}  // namespace qm
