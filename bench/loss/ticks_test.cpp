// The loss bench's figures: what a receiver logs, how the percentiles and
// shares are taken, and ticks exchanged over an in-memory link that loses
// and delays on purpose.

#include "exchange.hpp"
#include "ticks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace loss {
namespace {

constexpr std::uint64_t MS = 1'000'000;

TEST(TickLog, CountsEachTickOnceAndSetsStraysApart) {
    TickLog log(3);
    log.arrived({0, 10 * MS}, 30 * MS);
    log.arrived({0, 10 * MS}, 40 * MS);  // repeated
    log.arrived({3, 10 * MS}, 40 * MS);  // never sent
    log.arrived({1, 50 * MS}, 40 * MS);  // sent after it arrived: a broken stamp
    log.arrived({2, 20 * MS}, 25 * MS);
    EXPECT_EQ(log.received(), 2u);
    EXPECT_EQ(log.strays(), 3u);
    EXPECT_FALSE(log.complete());
    EXPECT_EQ(log.latencies_ns(), (std::vector<std::uint64_t>{20 * MS, 5 * MS}));
}

TEST(TickStamp, RoundTripsAndRefusesOtherSizes) {
    std::array<unsigned char, TICK_BYTES> tick{};
    write_stamp(tick, {7, 123456789});
    const auto stamp = read_stamp(tick);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->seq, 7u);
    EXPECT_EQ(stamp->sent_ns, 123456789u);
    EXPECT_FALSE(read_stamp(std::span(tick).first(TICK_BYTES - 1)));
    EXPECT_FALSE(read_stamp({}));
}

// Two receivers' logs: `arrived` ticks each, latency 1, 2, ... ms in turn.
struct SummaryCase {
    const char* name;
    std::uint64_t expected, arrived;
    double p50, p99, p999, lost, unusable;
};

TEST(TickSummary, NearestRankOverBothDirections) {
    const SummaryCase cases[] = {
        // 2 x 1000 ticks all there, 1..1000 ms each: ranks 1000, 1980, 1998 of 2000.
        {"all arrive", 1000, 1000, 500, 990, 999, 0.0, 850.0 / 1000},
        // 10 of 1000 lost each way: ranks over the 1980 that came.
        {"one in a hundred lost", 1000, 990, 495, 981, 990, 0.01, (20 + 2 * 840) / 2000.0},
        {"nothing arrives", 100, 0, NAN, NAN, NAN, 1.0, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TickLog up(c.expected), down(c.expected);
        for (std::uint64_t i = 0; i < c.arrived; ++i) {
            up.arrived({i, 0}, (i + 1) * MS);
            down.arrived({i, 0}, (i + 1) * MS);
        }
        const TickLog* both[] = {&up, &down};
        const auto s = summarise(both, 150);
        EXPECT_EQ(s.expected, 2 * c.expected);
        EXPECT_EQ(s.received, 2 * c.arrived);
        for (const auto& [got, want] : {std::pair{s.p50_ms, c.p50}, {s.p99_ms, c.p99}, {s.p999_ms, c.p999}}) {
            if (std::isnan(want)) EXPECT_TRUE(std::isnan(got));
            else EXPECT_DOUBLE_EQ(got, want);
        }
        EXPECT_DOUBLE_EQ(s.lost_share(), c.lost);
        EXPECT_DOUBLE_EQ(s.unusable_share(), c.unusable);
    }
}

// An in-memory path between two ends, one queue each way; `drop` says which
// of a direction's payloads (by their count) never arrive.
class Queue {
public:
    void push(std::span<const unsigned char> p) {
        {
            std::lock_guard lock(mutex_);
            items_.emplace_back(p.begin(), p.end());
        }
        ready_.notify_one();
    }
    bool pop(std::vector<unsigned char>& out, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, wait, [&] { return !items_.empty(); })) return false;
        out = std::move(items_.front());
        items_.pop_front();
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::vector<unsigned char>> items_;
};

class QueueLink final : public TickLink {
public:
    QueueLink(Queue& out, Queue& in, std::function<bool(std::uint64_t)> drop = {})
        : out_(out), in_(in), drop_(std::move(drop)) {}
    void send(std::span<const unsigned char> payload) override {
        if (!drop_ || !drop_(sent_++)) out_.push(payload);
    }
    std::optional<std::span<const unsigned char>> receive(std::chrono::milliseconds wait) override {
        if (!in_.pop(last_, wait)) return std::nullopt;
        return std::span<const unsigned char>(last_);
    }

private:
    Queue &out_, &in_;
    std::function<bool(std::uint64_t)> drop_;
    std::uint64_t sent_ = 0;
    std::vector<unsigned char> last_;
};

TEST(ExchangeTicks, BothWaysWithLossAndTheServerStartingOnTheFirstTick) {
    Queue to_server, to_client;
    QueueLink client(to_server, to_client, [](std::uint64_t n) { return n % 5 == 0; });  // 0, 5, 10, 15 lost
    QueueLink server(to_client, to_server);
    const TickPlan plan{.count = 20, .interval = std::chrono::milliseconds(2), .drain = std::chrono::milliseconds(2000)};
    TickPlan server_plan = plan;
    server_plan.first_tick_wait = std::chrono::milliseconds(2000);

    TickLog at_server(0);
    std::thread server_side([&] { at_server = exchange_ticks(server, server_plan); });
    const auto started = std::chrono::steady_clock::now();
    const TickLog at_client = exchange_ticks(client, plan);
    const auto client_took = std::chrono::steady_clock::now() - started;
    server_side.join();

    // The first tick was lost, so the server started on the second.
    EXPECT_EQ(at_server.expected(), 20u);
    EXPECT_EQ(at_server.received(), 16u);
    EXPECT_EQ(at_client.received(), 20u);
    EXPECT_TRUE(at_client.complete());
    // The client left as soon as all had come, not after its drain (the
    // server, short of four, waits its drain out).
    EXPECT_LT(client_took, std::chrono::milliseconds(1000));
    for (const auto ns : at_client.latencies_ns()) EXPECT_LT(ns, 200 * MS);
}

TEST(ExchangeTicks, AServerThatHearsNothingGivesUpWithoutSending) {
    Queue to_server, to_client;
    QueueLink server(to_client, to_server);
    TickPlan plan{.count = 5, .interval = std::chrono::milliseconds(1), .drain = std::chrono::milliseconds(10)};
    plan.first_tick_wait = std::chrono::milliseconds(50);
    const auto log = exchange_ticks(server, plan);
    EXPECT_EQ(log.received(), 0u);
    std::vector<unsigned char> any;
    EXPECT_FALSE(to_client.pop(any, std::chrono::milliseconds(0)));
}

TEST(ExchangeTicks, StopsAfterTheDrainWhenTicksNeverCome) {
    Queue to_server, to_client;
    QueueLink client(to_server, to_client);
    const TickPlan plan{.count = 10, .interval = std::chrono::milliseconds(1), .drain = std::chrono::milliseconds(50)};
    const auto started = std::chrono::steady_clock::now();
    const auto log = exchange_ticks(client, plan);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(log.received(), 0u);
    EXPECT_GE(took, std::chrono::milliseconds(50));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    std::vector<unsigned char> tick;
    for (std::uint64_t seq = 0; seq < 10; ++seq) {
        ASSERT_TRUE(to_server.pop(tick, std::chrono::milliseconds(0)));
        EXPECT_EQ(read_stamp(tick)->seq, seq);
    }
    EXPECT_FALSE(to_server.pop(tick, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace loss
