#include "relay/per_address_limit.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace qm {
namespace {

AddressKey key(const char* text) {
    std::array<std::uint8_t, 16> bytes{};
    // inet_pton returns 1 only for valid text of the family asked for. An IPv4 address fills just
    // the first four bytes, and the length of the span tells the key which family it got, so the
    // zeros behind it must not be passed on.
    if (::inet_pton(AF_INET, text, bytes.data()) == 1) return AddressKey::of(std::span(bytes).first(4));
    if (::inet_pton(AF_INET6, text, bytes.data()) == 1) return AddressKey::of(bytes);
    ADD_FAILURE() << "not an address: " << text;
    return {};
}

TEST(AddressKey, CountsIpv4ByAddressAndIpv6ByItsSlash64) {
    const std::pair<const char*, const char*> cases[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"0.0.0.0", "0.0.0.0"},
        {"::ffff:203.0.113.7", "203.0.113.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff::/64"},
    };
    for (const auto& [address, text] : cases) EXPECT_EQ(key(address).to_string(), text) << address;

    // Only the first 64 bits count, so these two share the key for 2001:db8:1:2 although the rest
    // differs. The next pair differs in the fourth group, which is still inside those bits.
    EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff::9"));
    EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
    EXPECT_EQ(key("::ffff:192.0.2.1"), key("192.0.2.1"));
    EXPECT_NE(key("192.0.2.1"), key("192.0.2.2"));
    // The same 64 bits in the other family are another key.
    EXPECT_NE(key("192.0.2.1"), key("0:0:c000:201::"));
}

TEST(PerAddressLimit, RefusesTheConnectionOverTheLimitOfItsAddressOnly) {
    PerAddressLimit limit(2);
    EXPECT_TRUE(limit.try_take(key("203.0.113.7")));
    EXPECT_TRUE(limit.try_take(key("::ffff:203.0.113.7")));  // the same address
    EXPECT_FALSE(limit.try_take(key("203.0.113.7")));
    EXPECT_TRUE(limit.try_take(key("203.0.113.8")));

    EXPECT_TRUE(limit.try_take(key("2001:db8:1:2::1")));
    EXPECT_TRUE(limit.try_take(key("2001:db8:1:2::2")));
    EXPECT_FALSE(limit.try_take(key("2001:db8:1:2:ffff::3")));  // the same /64
    EXPECT_TRUE(limit.try_take(key("2001:db8:1:3::1")));
    // Two IPv4 addresses and two /64 networks, however many places each of them holds.
    EXPECT_EQ(limit.addresses(), 4u);

    // One return frees exactly one place: the next take succeeds and the one after it is refused
    // again.
    limit.give_back(key("203.0.113.7"));
    EXPECT_TRUE(limit.try_take(key("203.0.113.7")));
    EXPECT_FALSE(limit.try_take(key("203.0.113.7")));
}

TEST(PerAddressLimit, AnAddressLeavesTheTableWithItsLastConnection) {
    PerAddressLimit limit(3);
    ASSERT_TRUE(limit.try_take(key("203.0.113.7")));
    ASSERT_TRUE(limit.try_take(key("203.0.113.7")));
    ASSERT_TRUE(limit.try_take(key("2001:db8::1")));
    EXPECT_EQ(limit.addresses(), 2u);
    // The address still holds one place after this, so its entry must stay. Only the second return
    // brings it to zero and removes it.
    limit.give_back(key("203.0.113.7"));
    EXPECT_EQ(limit.addresses(), 2u);
    limit.give_back(key("203.0.113.7"));
    limit.give_back(key("2001:db8::1"));
    EXPECT_EQ(limit.addresses(), 0u);

    // A place never taken is not given back: the count cannot go below zero
    // and let more in later.
    limit.give_back(key("198.51.100.1"));
    EXPECT_EQ(limit.addresses(), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.try_take(key("198.51.100.1")));
    EXPECT_FALSE(limit.try_take(key("198.51.100.1")));

    // A limit of 0 leaves no place at all; it doesn't mean unlimited.
    EXPECT_FALSE(PerAddressLimit(0).try_take(key("198.51.100.1")));
}

// A client that moves (QUIC path migration) takes its place along, even to
// an address at its limit: the old address has room again, and the place
// is given back where it went.
TEST(PerAddressLimit, AMovedPlaceFollowsItsClient) {
    PerAddressLimit limit(1);
    ASSERT_TRUE(limit.try_take(key("203.0.113.7")));
    ASSERT_TRUE(limit.try_take(key("198.51.100.1")));
    limit.move(key("203.0.113.7"), key("198.51.100.1"));
    EXPECT_EQ(limit.addresses(), 1u);
    EXPECT_TRUE(limit.try_take(key("203.0.113.7"))) << "the old address kept the place";
    limit.give_back(key("203.0.113.7"));
    limit.give_back(key("198.51.100.1"));
    EXPECT_FALSE(limit.try_take(key("198.51.100.1"))) << "the moved place was not counted";
    limit.give_back(key("198.51.100.1"));
    EXPECT_EQ(limit.addresses(), 0u);
    // Within one /64, nothing moves.
    ASSERT_TRUE(limit.try_take(key("2001:db8:1:2::1")));
    limit.move(key("2001:db8:1:2::1"), key("2001:db8:1:2::2"));
    EXPECT_FALSE(limit.try_take(key("2001:db8:1:2::3")));
}

TEST(PerAddressLimit, TheTableShrinksAgainAfterASpikeOfAddresses) {
    PerAddressLimit limit(1);
    // The bucket count of an empty table depends on the library, so it is measured here and used
    // as the yardstick at the end.
    const std::size_t empty = limit.buckets();
    constexpr std::uint32_t SPIKE = 20000;
    for (std::uint32_t i = 0; i < SPIKE; ++i)
        ASSERT_TRUE(limit.try_take(AddressKey{0x0a000000u + i, false}));
    // Confirms that the table really grew; without this, the check for shrinking could pass on a
    // table that had stayed small.
    EXPECT_GE(limit.buckets(), SPIKE);
    for (std::uint32_t i = 0; i < SPIKE; ++i) limit.give_back(AddressKey{0x0a000000u + i, false});
    EXPECT_EQ(limit.addresses(), 0u);
    EXPECT_LE(limit.buckets(), std::max<std::size_t>(empty, 128));
}

// Workers take and give back places at once, most of them for the same few
// addresses: no address ever has more than the limit open, and the table
// ends empty.
TEST(PerAddressLimit, WorkersTakingAndGivingBackAtOnceKeepTheLimitAndEndEmpty) {
    constexpr std::uint32_t LIMIT = 2;
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 50000;
    constexpr int ADDRESSES = 3;
    const auto key_of = [](int a) { return AddressKey{0xcb007100u + static_cast<std::uint32_t>(a), false}; };
    PerAddressLimit limit(LIMIT);
    std::array<std::atomic<int>, ADDRESSES> open{};
    std::atomic<int> most_open{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&] {
            for (int round = 0; round < ROUNDS; ++round) {
                const int a = round % ADDRESSES;
                // A refused take holds no place, so this round must skip the return as well.
                if (!limit.try_take(key_of(a))) continue;
                const int now = open[a].fetch_add(1) + 1;
                // Raises the recorded maximum without a lock. When the exchange fails, it loads
                // the current maximum into seen, and the loop ends once another thread has
                // recorded a value at least as high.
                for (int seen = most_open; now > seen && !most_open.compare_exchange_weak(seen, now);) {
                }
                // The count must drop before the place is returned. The other way round, another
                // thread could take the freed place first and the count would read 3 under a limit
                // of 2.
                open[a].fetch_sub(1);
                limit.give_back(key_of(a));
            }
        });
    }
    // The threads use the locals above by reference, so they must end before the results are read
    // and before those locals go away.
    for (auto& w : workers) w.join();
    EXPECT_LE(most_open, static_cast<int>(LIMIT));
    EXPECT_EQ(limit.addresses(), 0u);
    // Every place is back: each address takes the whole limit again.
    for (int a = 0; a < ADDRESSES; ++a) {
        for (std::uint32_t i = 0; i < LIMIT; ++i) EXPECT_TRUE(limit.try_take(key_of(a)));
        EXPECT_FALSE(limit.try_take(key_of(a)));
    }
}

}  // namespace
}  // namespace qm
