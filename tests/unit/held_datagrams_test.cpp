#include "relay/held_datagrams.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

using Outcome = HeldDatagrams::Outcome;

std::vector<std::uint8_t> payload(std::size_t size, std::uint8_t fill) { return std::vector<std::uint8_t>(size, fill); }

std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> taken(HeldDatagrams& held) {
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> out;
    held.take([&](std::uint16_t port, std::span<const std::uint8_t> bytes) {
        out.emplace_back(port, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    });
    return out;
}

TEST(HeldDatagrams, GivesBackEachPortAndPayloadInArrivalOrder) {
    HeldDatagrams held(nullptr);
    const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> sent = {
        {9000, payload(3, 0xa1)}, {9001, {}}, {65535, payload(1200, 0x5c)}, {1, payload(1, 0x00)}, {9000, payload(7, 0xff)},
    };
    for (const auto& [port, bytes] : sent) EXPECT_EQ(held.hold(port, bytes), Outcome::held);
    EXPECT_EQ(held.count(), sent.size());
    EXPECT_EQ(held.payload_bytes(), 3u + 1200 + 1 + 7);
    EXPECT_EQ(taken(held), sent);
    // Emptied and freed.
    EXPECT_EQ(held.count(), 0u);
    EXPECT_EQ(held.budgeted(), 0u);
    EXPECT_EQ(taken(held), (decltype(sent){}));
}

// The bound is on payload in all; once a datagram is dropped, every later
// one is, even one that would fit, so that what is held is a prefix.
TEST(HeldDatagrams, HoldsAPrefixUpToTheBound) {
    const struct {
        const char* name;
        std::vector<std::size_t> sizes;
        std::size_t held;
    } cases[] = {
        {"exactly the bound", {40000, 25536}, 2},
        {"one byte over", {40000, 25537, 1}, 1},
        {"the largest UDP payload", {65507, 29, 0, 1}, 3},
        {"more than a datagram can carry", {65536}, 0},
        {"a smaller one after the drop", {60000, 6000, 10, 10}, 1},
        {"empty datagrams up to the count", std::vector<std::size_t>(HeldDatagrams::COUNT_LIMIT + 3, 0),
         HeldDatagrams::COUNT_LIMIT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldDatagrams held(nullptr);
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            EXPECT_EQ(held.hold(static_cast<std::uint16_t>(i), payload(c.sizes[i], 1)),
                      i < c.held ? Outcome::held : Outcome::over_limit)
                << i;
        EXPECT_EQ(held.dropped(), c.sizes.size() - c.held);
        const auto out = taken(held);
        ASSERT_EQ(out.size(), c.held);
        for (std::size_t i = 0; i < c.held; ++i) EXPECT_EQ(out[i].first, i);
    }
}

TEST(HeldDatagrams, ChargesItsRoomToTheBudgetAndGivesItBack) {
    ws::InputBudget budget(1 << 20);
    {
        HeldDatagrams held(&budget);
        for (int i = 0; i < 100; ++i) ASSERT_EQ(held.hold(9000, payload(500, 2)), Outcome::held);
        EXPECT_EQ(budget.used(), held.budgeted());
        EXPECT_GE(held.budgeted(), 100u * (500 + 4));
        // Taking empties it, the budget too; it may hold again.
        EXPECT_EQ(taken(held).size(), 100u);
        EXPECT_EQ(budget.used(), 0u);
        ASSERT_EQ(held.hold(9000, payload(10, 3)), Outcome::held);
        EXPECT_EQ(budget.used(), held.budgeted());
        held.discard();
        EXPECT_EQ(budget.used(), 0u);
        ASSERT_EQ(held.hold(9000, payload(10, 3)), Outcome::held);
    }
    // Gone with what it held.
    EXPECT_EQ(budget.used(), 0u);
    // The room is not counted as a message's refusal.
    EXPECT_EQ(budget.refusals(), 0u);
}

// Near the budget's end it grows by exactly what is needed; where even that
// is not there, the datagram and every later one are dropped, and holding
// starts again once emptied.
TEST(HeldDatagrams, ADatagramTheBudgetCannotTakeIsDropped) {
    ws::InputBudget budget(1000);
    HeldDatagrams held(&budget);
    EXPECT_EQ(held.hold(1, payload(396, 1)), Outcome::held);    // 400 taken
    EXPECT_EQ(held.hold(2, payload(396, 2)), Outcome::held);    // 800: doubled
    EXPECT_EQ(held.hold(3, payload(196, 3)), Outcome::held);    // 1000: what is needed
    EXPECT_EQ(budget.used(), 1000u);
    EXPECT_EQ(held.hold(4, payload(0, 4)), Outcome::over_budget);
    EXPECT_EQ(held.hold(5, payload(0, 5)), Outcome::over_limit);
    EXPECT_EQ(held.dropped(), 2u);
    const auto out = taken(held);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2], std::make_pair(std::uint16_t{3}, payload(196, 3)));
    EXPECT_EQ(held.hold(6, payload(10, 6)), Outcome::held);
    EXPECT_EQ(held.dropped(), 2u);
}

}  // namespace
}  // namespace qm
