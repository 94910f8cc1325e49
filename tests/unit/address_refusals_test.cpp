// The lines of refused connections per address: each address has its own
// burst and summaries, nothing is counted twice or lost, and many addresses
// cannot grow the table past its bound.
#include "relay/address_refusals.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Clock = AddressRefusals::Clock;

AddressKey v4(std::uint32_t address) { return {address, false}; }
const AddressKey A = v4(0xcb007107), B = v4(0xcb007108);

// What came out of the refusals so far: lines written, and the counts the
// summaries gave, by address (none: the addresses beyond the table).
struct Log {
    int written = 0;
    std::map<std::optional<std::uint64_t>, std::uint64_t> summarised;
    std::uint64_t summaries = 0;

    auto summarise() {
        return [this](const AddressKey* of, std::uint64_t held_back) {
            summarised[of ? std::optional(of->bits) : std::nullopt] += held_back;
            ++summaries;
        };
    }
    void refuse(AddressRefusals& refusals, const AddressKey& key, Clock::time_point at, int times = 1) {
        for (int i = 0; i < times; ++i) refusals.refuse(key, at, [this] { ++written; }, summarise());
    }
};

TEST(AddressRefusals, EachAddressHasItsOwnBurstAndSummaries) {
    AddressRefusals refusals;
    Log log;
    const auto start = Clock::now();
    log.refuse(refusals, A, start, 30);
    log.refuse(refusals, B, start, 5);
    EXPECT_EQ(log.written, 10 + 5) << "B's burst is its own";
    EXPECT_TRUE(refusals.holds_back());

    // While A's flood goes on, its next refusal a second after its last line
    // carries the summary and is held back itself; B has nothing to summarise.
    log.refuse(refusals, A, start + 500ms);
    log.refuse(refusals, A, start + 1s);
    EXPECT_EQ(log.summarised[A.bits], 21u);
    EXPECT_EQ(log.summarised.count(B.bits), 0u);
    EXPECT_EQ(log.written, 15);
    // Once the flood stops, what is left is summarised when due, and only then.
    refusals.summarise_due(start + 1500ms, log.summarise());
    EXPECT_EQ(log.summaries, 1u);
    refusals.summarise_due(start + 2s, log.summarise());
    EXPECT_EQ(log.summarised[A.bits], 22u);
    EXPECT_FALSE(refusals.holds_back());
    EXPECT_EQ(log.written + log.summarised[A.bits], 30u + 5 + 2);

    // Quiet for a period with nothing held back: forgotten, and a burst again.
    refusals.summarise_due(start + 3s, log.summarise());
    EXPECT_EQ(refusals.addresses(), 0u);
    log.refuse(refusals, A, start + 3s, 10);
    EXPECT_EQ(log.written, 25);
}

TEST(AddressRefusals, AddressesBeyondTheBoundShareOneSummary) {
    constexpr std::size_t BOUND = 4;
    constexpr std::uint32_t MANY = 1000;
    AddressRefusals refusals(BOUND);
    Log log;
    const auto start = Clock::now();
    for (std::uint32_t i = 0; i < MANY; ++i) {
        log.refuse(refusals, v4(0x0a000000 + i), start, 2);
        ASSERT_LE(refusals.addresses(), BOUND);
    }
    // Each address in the table writes both of its lines; the rest share one burst.
    EXPECT_EQ(log.written, static_cast<int>(2 * BOUND + RepeatedWarning::BURST));
    refusals.summarise_due(start + 1s, log.summarise());
    EXPECT_EQ(log.summarised[std::nullopt], 2 * (MANY - BOUND) - RepeatedWarning::BURST);
    EXPECT_EQ(log.written + log.summarised[std::nullopt], 2 * MANY);

    // Addresses that no longer need their room make way for new ones.
    log.refuse(refusals, A, start + 1s);
    ASSERT_EQ(log.summaries, 1u);
    log.refuse(refusals, A, start + 1s, RepeatedWarning::BURST + 1);
    refusals.summarise_due(start + 2s, log.summarise());
    EXPECT_EQ(log.summarised[A.bits], 2u) << "A was given room of its own";
    EXPECT_LE(refusals.addresses(), BOUND);
}

}  // namespace
}  // namespace qm
