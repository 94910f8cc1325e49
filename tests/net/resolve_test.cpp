// Choosing a connection's server address, with the lookup replaced so that no
// name ever leaves the machine.
#include "relay/resolve.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>

namespace qm {
namespace {

struct Recorded {
    int calls = 0;
    std::string host, port;
};
Recorded recorded;
LookupResult fake_result = Error("unset");

LookupResult fake_lookup(const std::string& host, const std::string& port) {
    ++recorded.calls;
    recorded.host = host;
    recorded.port = port;
    return fake_result;
}

Result<asio::ip::address> resolve(const std::string& host, std::uint16_t port, HostLookup lookup = fake_lookup) {
    asio::io_context context;
    BlockingPool pool(1);
    std::optional<Result<asio::ip::address>> out;
    asio::co_spawn(
        context, [&]() -> Awaitable<void> { out = co_await resolve_host(Resolver{&pool, lookup}, host, port); },
        asio::detached);
    context.run();
    return *out;
}

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

TEST(ResolveHost, LiteralAddressesNeverReachTheLookup) {
    const struct {
        std::string host;
        const char* expected;
    } cases[] = {{"192.0.2.10", "192.0.2.10"}, {"[2001:db8::1]", "2001:db8::1"}};
    for (const auto& c : cases) {
        recorded = {};
        auto got = resolve(c.host, 9000);
        ASSERT_TRUE(got) << got.error().one_line();
        EXPECT_EQ(*got, ip(c.expected));
        EXPECT_EQ(recorded.calls, 0) << c.host;
    }
}

TEST(ResolveHost, ChoosesFirstIpv4ElseFirstAddress) {
    const struct {
        std::vector<asio::ip::address> listed;
        const char* expected;
    } cases[] = {
        {{ip("2001:db8::1"), ip("192.0.2.7"), ip("192.0.2.8")}, "192.0.2.7"},
        {{ip("2001:db8::2"), ip("2001:db8::1")}, "2001:db8::2"},
        {{ip("198.51.100.4")}, "198.51.100.4"},
    };
    for (const auto& c : cases) {
        fake_result = c.listed;
        auto got = resolve("game.example", 9000);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, ip(c.expected));
    }
    EXPECT_EQ(recorded.host, "game.example");
    EXPECT_EQ(recorded.port, "9000");
}

TEST(ResolveHost, UnbracketedIpv6IsCutAtTheLastColon) {
    fake_result = std::vector{ip("::1")};
    recorded = {};
    ASSERT_TRUE(resolve("::1", 9000));
    EXPECT_EQ(recorded.host, "::1");
    EXPECT_EQ(recorded.port, "9000");
}

TEST(ResolveHost, FailuresCarryTheHost) {
    fake_result = Error("Name or service not known");
    auto failed = resolve("nowhere", 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().one_line(), "resolve host nowhere: Name or service not known");

    fake_result = std::vector<asio::ip::address>{};
    auto empty = resolve("nowhere", 1);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().one_line(), "DNS returned no addresses for nowhere");
}

// A lookup that does not return until the test lets it.
std::promise<void> release_lookup;
std::shared_future<void> lookup_released;
std::atomic<bool> lookup_started{false};

LookupResult held_lookup(const std::string&, const std::string&) {
    lookup_started = true;
    lookup_released.wait();
    return std::vector{asio::ip::make_address("192.0.2.1")};
}

TEST(ResolveHost, AnAbandonedLookupEndsTheWaitAtOnceAndItsAnswerIsDropped) {
    release_lookup = {};
    lookup_released = release_lookup.get_future().share();
    lookup_started = false;
    asio::io_context context;
    std::optional<Result<asio::ip::address>> out;
    PendingLookup pending;
    {
        BlockingPool pool(1);
        // However the test leaves, the lookup returns before the pool is joined.
        struct Release {
            ~Release() { release_lookup.set_value(); }
        } release;
        asio::co_spawn(
            context,
            [&]() -> Awaitable<void> {
                out = co_await resolve_host(Resolver{&pool, held_lookup}, "stuck.example", 9000, &pending);
            },
            asio::detached);
        // Until the lookup is on the pool and the resolver waits for it.
        for (int i = 0; i < 500 && !lookup_started; ++i) {
            context.run_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(lookup_started);
        EXPECT_FALSE(out);
        pending.abandon();
        context.run_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(out) << "the wait outlived its abandonment";
        ASSERT_FALSE(*out);
        EXPECT_EQ(out->error().one_line(), "resolve host stuck.example: lookup abandoned");
    }  // the answer comes after all, to nobody
    context.restart();
    context.run();
    EXPECT_EQ(out->error().one_line(), "resolve host stuck.example: lookup abandoned");
}

// /etc/hosts answers these without a query.
TEST(ResolveHost, SystemLookupOfLocalhostAndRefusedName) {
    auto local = resolve("localhost", 9000, system_lookup);
    ASSERT_TRUE(local) << local.error().one_line();
    EXPECT_EQ(*local, ip("127.0.0.1"));
    auto refused = resolve(" ", 9000, system_lookup);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().one_line().rfind("resolve host  : ", 0), 0u) << refused.error().one_line();
}

}  // namespace
}  // namespace qm
