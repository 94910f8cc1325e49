// A connection whose host is being looked up keeps an eye on its client: one
// that leaves ends the connection at once, not when the lookup returns; one
// that sends more is still there, and waits for its answer.
#include "fake_lookup.hpp"
#include "in_process_bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace qm {
namespace {

using namespace std::chrono_literals;

enum class Move { ends_its_stream, resets, sends_a_ping };

// A client whose hello names a host the fake lookup holds, once its lookup
// runs. The fake outlives the bridge, so that the held lookup returns only
// once its waiter has gone with the bridge.
struct WaitingForHeldName {
    FakeLookup fake{std::vector{asio::ip::make_address("127.0.0.1")}};
    std::optional<InProcessBridge> bridge;
    asio::io_context client_context;
    tcp::socket client{client_context};

    // Whether the lookup is running.
    bool start() {
        fake.hold("held.example");
        bridge.emplace(Cli{}, fake.function());
        client.connect(bridge->endpoint());
        upgrade(client);
        asio::write(client, asio::buffer(client_frame(0x1, R"({"v":1,"host":"held.example","login_port":9000})")));
        return fake.wait_running(1);
    }
};

TEST(ConnectionLookup, AClientThatLeavesDuringTheLookupEndsItsConnectionAtOnce) {
    const struct {
        const char* name;
        Move move;
        const char* error;  // the connection's outcome; none: it waits for the answer
    } cases[] = {
        {"ends its stream", Move::ends_its_stream, "ws closed during host lookup"},
        {"resets", Move::resets, "ws read during host lookup: Connection reset by peer (os error 104)"},
        {"sends a ping", Move::sends_a_ping, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingForHeldName waiting;
        ASSERT_TRUE(waiting.start());
        auto& [fake, bridge_slot, client_context, client] = waiting;
        auto& bridge = *bridge_slot;

        auto ended = bridge.outcome();
        switch (c.move) {
            case Move::ends_its_stream: client.shutdown(tcp::socket::shutdown_send); break;
            case Move::resets:
                client.set_option(asio::socket_base::linger(true, 0));
                client.close();
                break;
            case Move::sends_a_ping: asio::write(client, asio::buffer(client_frame(0x9, "still here"))); break;
        }
        if (c.error) {
            ASSERT_EQ(ended.wait_for(1s), std::future_status::ready) << "the connection waited for the lookup";
            const auto outcome = ended.get();
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().one_line(), c.error);
            if (c.move == Move::ends_its_stream) {
                EXPECT_EQ(read_frame(client), std::string(R"({"v":1,"ok":false,"error":")") + c.error + "\"}");
            }
        } else {
            EXPECT_EQ(ended.wait_for(300ms), std::future_status::timeout) << "taken for gone";
            fake.release();
            EXPECT_EQ(read_frame(client), R"({"v":1,"ok":true,"ip":"127.0.0.1","login_port":9000,"world_port":9001})");
            EXPECT_EQ(read_frame(client), "still here") << "the ping's pong, once relaying";
        }
        EXPECT_EQ(fake.calls("held.example"), 1);
    }
}

// The stop's deadline cuts off a connection whose lookup nothing can
// interrupt: it stops waiting for the answer and ends, so that its worker
// runs out of work, while the lookup goes on by itself.
TEST(ConnectionLookup, ACutOffConnectionStopsWaitingForItsLookupAndEnds) {
    WaitingForHeldName waiting;
    ASSERT_TRUE(waiting.start());
    auto& [fake, bridge_slot, client_context, client] = waiting;
    auto& bridge = *bridge_slot;

    auto ended = bridge.outcome();
    EXPECT_EQ(bridge.on_bridge([](Connection*, OpenConnections& open) { return open.cut_off(); }), 1u);
    ASSERT_EQ(ended.wait_for(1s), std::future_status::ready) << "the connection still waits for the lookup";
    EXPECT_FALSE(ended.get());
    EXPECT_EQ(bridge.on_bridge([](Connection*, OpenConnections& open) { return open.size(); }), 0u);
    EXPECT_TRUE(fake.wait_running(1, 0ms)) << "the lookup itself goes on";
}

}  // namespace
}  // namespace qm
