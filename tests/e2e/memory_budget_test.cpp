// Hostile clients that send most of a large message and then wait: what they
// hold together stays within the memory budget, and the bridge serves others.
#include "harness.hpp"
#include "raw_client.hpp"
#include "test_certificate.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace e2e {
namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t BUDGET = 32 * MiB;
constexpr int HOSTILE = 40;
constexpr std::uint64_t SENT = 8 * MiB;  // of a 9 MiB message each
// Over the idle bridge and the budget: the connections' own state, the
// worker's read buffers and a gathered message's old and new storage while
// it moves to a larger block.
constexpr std::uint64_t MARGIN = 16 * MiB;

double gauge(std::uint16_t port, const std::string& name) {
    const auto samples = scrape_metrics(port);
    const auto found = samples.find(name);
    return found == samples.end() ? -1 : found->second;
}

// Over ws:// and over wss://.
class MemoryBudget : public ::testing::TestWithParam<bool> {};

TEST_P(MemoryBudget, UnfinishedMessagesStayWithinTheBudget) {
    const bool tls = GetParam();
    UdpServer server;
    server.start_echo();
    Bridge::Options options{
        .args = {"--listen", "127.0.0.1:0", "--max-buffered-input", "32M", "--metrics-listen", "127.0.0.1:0"}};
    if (tls) {
        const auto tls_options = deploy::tls_args(deploy::shared_test_certificate());
        options.args.insert(options.args.end(), tls_options.begin(), tls_options.end());
    }
    const RawClient::Approach approach{.tls = tls};
    Bridge bridge(std::move(options));
    const auto metrics_port = bridge.metrics_port();
    ASSERT_NE(metrics_port, 0);
    wake_workers(bridge);
    const std::uint64_t idle_kib = vm_rss_kib(bridge.pid());

    // Payload bytes that unmask to valid text, so that a text message fails
    // for its size alone.
    const std::string opening = masked_header(0x81, 9 * MiB);
    const std::string text = masked(0x81, std::string(SENT, 'a')).substr(opening.size());

    Sampler sampler(bridge.pid());
    std::vector<std::unique_ptr<RawClient>> hostile;
    std::vector<bool> cut_short;
    for (int i = 0; i < HOSTILE; ++i) {
        // In the handshake phase: once relaying, no message this large is taken in at all.
        auto& client = *hostile.emplace_back(std::make_unique<RawClient>(bridge.port(), approach));
        cut_short.push_back(!client.try_send(opening) || !client.try_send(text));

        if (i == HOSTILE / 2) {
            RawClient honest(bridge.port(), approach);
            ASSERT_NE(honest.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
            honest.send(masked(0x82, frame_of(server.login_port(), "still here")));
            const auto echo = honest.next_frame();
            ASSERT_TRUE(echo);
            EXPECT_EQ(echo->payload, frame_of(server.login_port(), "still here"));
        }
    }

    // Each client either holds its message or was refused with 1009 and its closing line.
    int refused = 0;
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        auto frame = hostile[i]->next_frame(cut_short[i] ? TIMEOUT : std::chrono::milliseconds(200));
        // The failure reply comes first.
        if (frame && frame->opcode == 0x1) {
            EXPECT_NE(frame->payload.find("\"ok\":false,\"error\":\"ws read during handshake: message too big for the "
                                          "memory budget\""),
                      std::string::npos)
                << frame->payload;
            frame = hostile[i]->next_frame();
        }
        if (!frame) {
            EXPECT_FALSE(cut_short[i]) << "client " << i << " was cut short without a close";
            continue;
        }
        ++refused;
        EXPECT_EQ(frame->opcode, 0x8) << i;
        EXPECT_EQ(frame->payload, close_payload(1009)) << i;
        EXPECT_TRUE(hostile[i]->sees_end_of_stream()) << i;
        const auto line = bridge.wait_for_line(hostile[i]->peer() + " connection ended: ");
        EXPECT_TRUE(line && line->ends_with(": message too big for the memory budget")) << i << ": " << line.value_or("");
    }
    const double held = gauge(metrics_port, "quellmarsh_buffered_input_bytes");
    sampler.finish();

    // Most are refused: the budget holds four messages of 8 MiB at most.
    EXPECT_GE(refused, HOSTILE - 4);
    EXPECT_EQ(gauge(metrics_port, "quellmarsh_budget_refusals_total"), refused);
    EXPECT_LE(held, static_cast<double>(BUDGET));
    EXPECT_GT(held, 0);
    const std::uint64_t peak_kib = sampler.peak_rss();
    EXPECT_LT(peak_kib, idle_kib + (BUDGET + MARGIN) / 1024)
        << "idle " << idle_kib << " KiB, peak " << peak_kib << " KiB";
    RecordProperty("idle_rss_kib", std::to_string(idle_kib));
    RecordProperty("peak_rss_kib", std::to_string(peak_kib));

    hostile.clear();
    EXPECT_TRUE(eventually([&] { return gauge(metrics_port, "quellmarsh_buffered_input_bytes") == 0; }));
    EXPECT_FALSE(bridge.wait_exit(std::chrono::milliseconds(0)));
}

INSTANTIATE_TEST_SUITE_P(Transports, MemoryBudget, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

}  // namespace
}  // namespace e2e
