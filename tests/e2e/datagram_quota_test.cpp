// A datagram quota end to end: a client that sends ten times its quota at
// once gets one burst through to the game server, the rest are counted and
// their warnings summarised, and its connection goes on.
#include "harness.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace e2e {
namespace {

// The n of every line that contains `prefix` and ends with `suffix`, summed.
std::uint64_t summarised(const Bridge& bridge, const std::string& prefix, const std::string& suffix) {
    std::uint64_t sum = 0;
    for (const auto& line : bridge.lines()) {
        const auto at = line.find(prefix);
        if (at != std::string::npos && line.ends_with(suffix)) sum += std::stoull(line.substr(at + prefix.size()));
    }
    return sum;
}

TEST(DatagramQuotaEndToEnd, TenTimesTheQuotaGetsOneBurstThroughAndTheRestCounted) {
    // A slow rate: sending the flood may take a good part of a token's 250 ms.
    constexpr int RATE = 4;
    constexpr int SENT = 10 * RATE;
    Bridge bridge{Bridge::Options{
        .args = {"--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0", "--max-datagram-rate",
                 std::to_string(RATE)}}};
    const auto metrics_port = bridge.metrics_port();
    ASSERT_NE(metrics_port, 0);
    UdpServer server;
    WsClient client(bridge.port());
    ASSERT_NE(client.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
    const std::string peer = "[127.0.0.1:" + std::to_string(client.local_port()) + "]";

    for (int i = 0; i < SENT; ++i) client.send_frame(server.login_port(), "flood " + std::to_string(i));
    for (int i = 0; i < RATE; ++i) {
        const auto got = server.receive(0);
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(got->data, "flood " + std::to_string(i));
    }
    std::map<std::string, double> metrics;
    ASSERT_TRUE(eventually([&] {
        metrics = scrape_metrics(metrics_port);
        return metrics["quellmarsh_datagrams_dropped_total{reason=\"rate\"}"] == SENT - RATE;
    })) << metrics["quellmarsh_datagrams_dropped_total{reason=\"rate\"}"];
    EXPECT_EQ(metrics["quellmarsh_datagrams_total{direction=\"to_server\"}"], RATE);
    EXPECT_FALSE(server.receive(0, 300ms)) << "more than the burst went through";

    // A second on, the same connection relays again.
    std::this_thread::sleep_for(1s);
    client.send_frame(server.login_port(), "later");
    const auto later = server.receive(0);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->data, "later");

    // Every drop told: the first ones as they came, the rest in a summary
    // (with no deadlines to sweep for, at the connection's end).
    client.close();
    const std::string warning = "dropping datagram of ";
    const std::string reason = " bytes to port " + std::to_string(server.login_port()) + ": over the connection's quota";
    ASSERT_TRUE(eventually([&] {
        return bridge.count_lines(reason) +
                   summarised(bridge, peer + " suppressed ", " more dropped-datagram warnings") ==
               static_cast<std::size_t>(SENT - RATE);
    })) << fmt::format("{}", fmt::join(bridge.lines(), "\n"));
    EXPECT_TRUE(bridge.has_line(peer + " " + warning + "7" + reason));
}

// Without a quota, the drop family reads as it always has.
TEST(DatagramQuotaEndToEnd, WithoutAQuotaTheScrapeHasNoRateSample) {
    Bridge bridge{Bridge::Options{.args = {"--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0"}}};
    const auto metrics = scrape_metrics(bridge.metrics_port());
    EXPECT_TRUE(metrics.contains("quellmarsh_datagrams_dropped_total{reason=\"source_port\"}"));
    EXPECT_FALSE(metrics.contains("quellmarsh_datagrams_dropped_total{reason=\"rate\"}"));
}

}  // namespace
}  // namespace e2e
