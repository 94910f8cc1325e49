// The deadlines a worker's sweep checks, driven by its clock held and moved
// on by hand: minutes of a connection's life in milliseconds.
#include "in_process_bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Phase = Connection::Phase;

constexpr auto SWEEP = OpenConnections::SWEEP_PERIOD;

std::size_t open_connections(InProcessBridge& bridge) {
    return bridge.on_bridge([](Connection*, OpenConnections& open) { return open.size(); });
}

std::optional<Phase> phase_of(InProcessBridge& bridge) {
    return bridge.on_bridge([](Connection* connection, OpenConnections&) -> std::optional<Phase> {
        if (connection == nullptr) return std::nullopt;
        return connection->phase();
    });
}

// Polls on the bridge's thread: a read may still be on its way.
bool reaches(InProcessBridge& bridge, Phase expected) {
    for (int i = 0; i < 400 && phase_of(bridge) != expected; ++i) std::this_thread::sleep_for(5ms);
    return phase_of(bridge) == expected;
}

// Bytes the bridge has sent that the client has not read, after a moment for loopback.
std::size_t unread(tcp::socket& client) {
    std::this_thread::sleep_for(20ms);
    return client.available();
}

// Whatever the client sent or not, the handshake ends at its timeout: not a
// moment of the held clock before, and at once when it is there.
TEST(DeadlineClock, TheHandshakeEndsAtItsTimeoutInEitherPhase) {
    struct Case {
        const char* name;
        bool upgraded;
        Phase phase;
        const char* error;
    };
    const Case cases[] = {
        {"before the upgrade request", false, Phase::upgrading, "timed out after 30 s"},
        {"before the hello", true, Phase::handshaking, "handshake timed out after 30 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InProcessBridge bridge(Cli{.handshake_timeout_seconds = 30});
        bridge.hold_clock();
        asio::io_context client_context;
        tcp::socket client(client_context);
        client.connect(bridge.endpoint());
        if (c.upgraded) upgrade(client);
        ASSERT_TRUE(reaches(bridge, c.phase));

        bridge.advance_clock(30s - 1ms);
        EXPECT_EQ(phase_of(bridge), c.phase) << "ended before its timeout";
        EXPECT_EQ(unread(client), 0u);

        bridge.advance_clock(1ms);
        auto ended = bridge.outcome();
        ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "outlived its timeout";
        const auto outcome = ended.get();
        ASSERT_FALSE(outcome);
        EXPECT_NE(outcome.error().one_line().find(c.error), std::string::npos) << outcome.error().one_line();
        EXPECT_EQ(open_connections(bridge), 0u);
        if (c.upgraded) {
            // The failure reply names the timeout too.
            EXPECT_NE(read_frame(client).find(c.error), std::string::npos);
        } else {
            // Not one byte of a response.
            std::array<char, 1> byte{};
            error_code ec;
            EXPECT_EQ(client.read_some(asio::buffer(byte), ec), 0u);
            EXPECT_EQ(ec, asio::error::eof);
        }
    }
}

// A relaying client that goes quiet is pinged once the ping interval has
// passed (the sweep's lag included, so never early), again at each interval,
// and closed at the idle timeout counted from the last thing it sent.
TEST(DeadlineClock, AQuietClientIsPingedEachIntervalAndClosedAtTheIdleTimeout) {
    InProcessBridge bridge(Cli{.ping_interval_seconds = 5, .idle_timeout_seconds = 20});
    bridge.hold_clock();
    const auto port = bridge.game_server_port();
    asio::io_context client_context;
    tcp::socket client(client_context);
    ASSERT_TRUE(start_relaying(client, bridge.endpoint(), port));
    ASSERT_TRUE(reaches(bridge, Phase::relaying));

    const auto expect_ping = [&] {
        std::uint8_t opcode = 0;
        EXPECT_EQ(read_frame(client, &opcode), "");
        EXPECT_EQ(opcode, 0x9) << "a ping";
    };
    bridge.advance_clock(5s + SWEEP - 1ms);
    EXPECT_EQ(unread(client), 0u) << "pinged early";
    bridge.advance_clock(1ms);
    expect_ping();
    bridge.advance_clock(5s);
    expect_ping();

    // A datagram from the client at 10 s starts its silence again: the echo
    // back shows it was read.
    asio::write(client, asio::buffer(to_port(port, "still here")));
    std::uint8_t opcode = 0;
    EXPECT_NE(read_frame(client, &opcode).find("still here"), std::string::npos);
    EXPECT_EQ(opcode, 0x2);

    // 20 s from the first silence is only 10 s from the datagram.
    bridge.advance_clock(10s);
    expect_ping();
    EXPECT_EQ(phase_of(bridge), Phase::relaying) << "closed though it spoke 10 s ago";

    // 20 s of silence behind the sweep's lag, as for the pings.
    bridge.advance_clock(10s + SWEEP - 1ms);
    expect_ping();
    EXPECT_EQ(phase_of(bridge), Phase::relaying) << "closed before its idle timeout";
    bridge.advance_clock(1ms);
    EXPECT_EQ(read_frame(client, &opcode), std::string("\x03\xe9", 2) + "idle timeout");
    EXPECT_EQ(opcode, 0x8) << "a close with 1001";
    auto ended = bridge.outcome();
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready) << "outlived its idle timeout";
    const auto outcome = ended.get();
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().one_line().find("no data from the client for 20 s"), std::string::npos)
        << outcome.error().one_line();
}

}  // namespace
}  // namespace qm
