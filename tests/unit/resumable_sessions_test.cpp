/*
 * Checks the table from which a client resumes its session by token. A session is added under its
 * token's digest, may be detached with a deadline, and leaves by take, remove, expire or
 * take_detached. A detached session also carries its connection's place in the limit, which goes
 * to whoever takes the session or is freed when the session ends. Times are passed in as
 * arguments, so deadlines are checked to the nanosecond without sleeping, and the last test claims
 * tokens from several threads at once.
 */
#include "relay/resumable_sessions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;
using Sessions = ResumableSessions<int>;
using Taken = Sessions::Taken;

// Deadlines and claims are offsets from this fixed moment; no test here reads the real clock.
const auto T0 = std::chrono::steady_clock::time_point{} + 1000s;
const ResumeRoute ROUTE{"game.example", 9000, 9001};

// With name_world_port false the hello leaves the world port empty, which the route check accepts
// for a route with the same host and login port.
ClientHello hello_for(const ResumeRoute& route, std::string token, bool name_world_port = true) {
    return ClientHello{1, route.host, route.login_port,
                       name_world_port ? std::optional<std::uint16_t>(route.world_port) : std::nullopt,
                       std::move(token)};
}

// What take() gave: a handle, or the refusal's text.
std::string outcome(const std::variant<Taken, ResumeRefusal>& result) {
    // Both outcomes become text, so one comparison covers them and a failure prints the reason in
    // words.
    if (const auto* refusal = std::get_if<ResumeRefusal>(&result)) return std::string(refusal_text(*refusal));
    return "handle " + std::to_string(std::get<Taken>(result).handle);
}

TEST(ResumableSessions, EachTokenWorksOnce) {
    Sessions sessions;
    ASSERT_TRUE(sessions.add(digest_of("tok-a"), ROUTE, 7));
    ASSERT_TRUE(sessions.add(digest_of("tok-b"), ROUTE, 8));
    // A second add under the same digest is refused and must not replace the first: the take below
    // still gives 7, not 9.
    EXPECT_FALSE(sessions.add(digest_of("tok-a"), ROUTE, 9));

    EXPECT_EQ(outcome(sessions.take("tok-a", hello_for(ROUTE, "tok-a"), T0)), "handle 7");
    // A successful take removes the entry. A used token and an unknown one get the same answer.
    EXPECT_EQ(outcome(sessions.take("tok-a", hello_for(ROUTE, "tok-a"), T0)), "resume refused: no such session");
    EXPECT_EQ(outcome(sessions.take("tok-c", hello_for(ROUTE, "tok-c"), T0)), "resume refused: no such session");
    // Neither a prefix nor an extension of a token is it.
    EXPECT_EQ(outcome(sessions.take("tok-", hello_for(ROUTE, "tok-"), T0)), "resume refused: no such session");
    EXPECT_EQ(outcome(sessions.take("tok-bb", hello_for(ROUTE, "tok-bb"), T0)), "resume refused: no such session");
    // The refused takes removed nothing, so tok-b is still there.
    EXPECT_EQ(sessions.size(), 1u);
    // Removing hands the handle back once; a repeat finds nothing and is harmless.
    EXPECT_EQ(sessions.remove(digest_of("tok-b")), 8);
    EXPECT_EQ(sessions.remove(digest_of("tok-b")), std::nullopt);
    EXPECT_EQ(outcome(sessions.take("tok-b", hello_for(ROUTE, "tok-b"), T0)), "resume refused: no such session");
}

// The host is compared byte for byte, so a trailing dot or a capital letter makes another route.
// Leaving out the world port does not excuse a wrong login port.
TEST(ResumableSessions, RouteMustMatchTheSessionsHello) {
    const struct {
        const char* name;
        ClientHello hello;
        bool matches;
    } cases[] = {
        {"the same", hello_for(ROUTE, "t"), true},
        {"no world port named", hello_for(ROUTE, "t", false), true},
        {"another host", hello_for({"game.example.", 9000, 9001}, "t"), false},
        {"a host in other case", hello_for({"Game.example", 9000, 9001}, "t"), false},
        {"another login port", hello_for({"game.example", 9002, 9001}, "t"), false},
        {"another login port, no world port", hello_for({"game.example", 9002, 9001}, "t", false), false},
        {"another world port", hello_for({"game.example", 9000, 9003}, "t"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(route_matches(ROUTE, c.hello), c.matches);
        // A new table for each case, because a matching take uses the token up.
        Sessions sessions;
        ASSERT_TRUE(sessions.add(digest_of("t"), ROUTE, 1));
        EXPECT_EQ(outcome(sessions.take("t", c.hello, T0)), c.matches ? "handle 1" : "resume refused: route differs");
        // A refused route leaves the session to its own client.
        EXPECT_EQ(outcome(sessions.take("t", hello_for(ROUTE, "t"), T0)),
                  c.matches ? "resume refused: no such session" : "handle 1");
    }
}

TEST(ResumableSessions, ADetachedSessionLastsItsWindow) {
    Sessions sessions;
    ASSERT_TRUE(sessions.add(digest_of("kept"), ROUTE, 1));
    ASSERT_TRUE(sessions.add(digest_of("gone"), ROUTE, 2));
    ASSERT_TRUE(sessions.add(digest_of("attached"), ROUTE, 3));
    // No ConnectionLimit takes part in this test, so the place handed over is empty.
    ASSERT_TRUE(sessions.detach(digest_of("kept"), T0 + 30s, {}));
    ASSERT_TRUE(sessions.detach(digest_of("gone"), T0 + 10s, {}));
    // The refused second detach must also leave the first deadline alone: the session still
    // expires at 10 s below, not at 99 s.
    EXPECT_FALSE(sessions.detach(digest_of("gone"), T0 + 99s, {})) << "detached twice";
    EXPECT_FALSE(sessions.detach(digest_of("unknown"), T0 + 10s, {}));
    EXPECT_EQ(sessions.detached(), 2u);

    // Past its time but not yet swept: as good as gone, whatever the route.
    EXPECT_EQ(outcome(sessions.take("gone", hello_for(ROUTE, "gone"), T0 + 10s)), "resume refused: no such session");
    // Expiry is looked at before the route, otherwise this would say that the route differs.
    EXPECT_EQ(outcome(sessions.take("gone", hello_for({"x", 1, 2}, "gone"), T0 + 10s)),
              "resume refused: no such session");
    // The deadline itself counts as expired, one nanosecond earlier does not. The refused takes
    // above left the session in the table, so expire still hands out its handle, and does so once.
    EXPECT_EQ(sessions.expire(T0 + 10s - 1ns), std::vector<int>{});
    EXPECT_EQ(sessions.expire(T0 + 10s), std::vector<int>{2});
    EXPECT_EQ(sessions.expire(T0 + 10s), std::vector<int>{});
    EXPECT_EQ(sessions.detached(), 1u);

    // Just before its end it is still there; an attached one never expires.
    const auto kept = sessions.take("kept", hello_for(ROUTE, "kept"), T0 + 30s - 1ns);
    // This has to be an ASSERT: std::get on a refusal would throw in the next line.
    ASSERT_EQ(outcome(kept), "handle 1");
    EXPECT_TRUE(std::get<Taken>(kept).was_detached);
    EXPECT_EQ(sessions.detached(), 0u);
    EXPECT_EQ(sessions.expire(T0 + 3600s), std::vector<int>{});
    // An attached session has no deadline and can be taken over as well; was_detached tells the
    // claimant which kind it got.
    const auto attached = sessions.take("attached", hello_for(ROUTE, "attached"), T0 + 3600s);
    ASSERT_EQ(outcome(attached), "handle 3");
    EXPECT_FALSE(std::get<Taken>(attached).was_detached);
}

TEST(ResumableSessions, TheStopTakesEveryDetachedSessionAndNoOther) {
    Sessions sessions;
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(sessions.add(digest_of(std::to_string(i)), ROUTE, i));
    for (int i : {1, 2, 4}) ASSERT_TRUE(sessions.detach(digest_of(std::to_string(i)), T0 + 3600s, {}));
    std::vector<int> ended = sessions.take_detached();
    // Sorted because the order in which the handles come out is not part of what is checked.
    std::ranges::sort(ended);
    EXPECT_EQ(ended, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(sessions.detached(), 0u);
    EXPECT_EQ(sessions.size(), 3u);
}

// A detached session keeps its connection's place until it is taken over,
// expires or the stop ends it.
TEST(ResumableSessions, ADetachedSessionCountsTowardTheConnectionLimit) {
    // Declared before the table so that it is destroyed after it: the places inside point to this
    // limit.
    ConnectionLimit limit(2);
    Sessions sessions;
    for (const char* token : {"a", "b"}) {
        ASSERT_TRUE(limit.try_take());
        ASSERT_TRUE(sessions.add(digest_of(token), ROUTE, 0));
        // adopt wraps the place that try_take has just counted and does not count it again;
        // otherwise the second round would find the limit of 2 already full.
        ASSERT_TRUE(sessions.detach(digest_of(token), T0 + 10s, ConnectionLimit::Place::adopt(&limit)));
    }
    EXPECT_FALSE(limit.try_take());
    {
        // The place moves out of the table into this result, so it stays taken until the scope
        // ends.
        auto taken = sessions.take("a", hello_for(ROUTE, "a"), T0);
        ASSERT_TRUE(std::get<Taken>(taken).place.holds());
        EXPECT_FALSE(limit.try_take()) << "given back before the session is attached";
    }
    EXPECT_TRUE(limit.try_take());
    EXPECT_FALSE(limit.try_take());
    // Expiry drops the second session together with its place, which frees the limit once more.
    EXPECT_EQ(sessions.expire(T0 + 10s), std::vector<int>{0});
    EXPECT_TRUE(limit.try_take());
}

// Workers register, detach and take over sessions at once; two claimants of
// one token never both win.
TEST(ResumableSessions, OneWinnerPerTokenAcrossThreads) {
    constexpr int THREADS = 8;
    constexpr int TOKENS = 400;
    Sessions sessions;
    for (int i = 0; i < TOKENS; ++i) {
        ASSERT_TRUE(sessions.add(digest_of(std::to_string(i)), ROUTE, i));
        // Odd tokens are detached and even ones stay attached, so the threads compete for both
        // kinds. The claims are made at T0, before the deadline.
        if (i % 2) {
            ASSERT_TRUE(sessions.detach(digest_of(std::to_string(i)), T0 + 10s, {}));
        }
    }
    std::vector<std::atomic<int>> wins(TOKENS);
    std::atomic<int> refusals{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < TOKENS; ++i) {
                // Each thread claims all 400 tokens once, starting 37 further on than the thread
                // before: thread 2 begins at 74 and ends at 73. Every token thus gets eight
                // claims, in differing orders.
                const std::string token = std::to_string((i + t * 37) % TOKENS);
                // Others add and drop tokens of their own meanwhile.
                const std::string own = "own-" + std::to_string(t) + "-" + std::to_string(i);
                // These names hold the thread and the index, so they clash with no other token.
                // They are removed and never taken, so -1 does not become an index into wins.
                sessions.add(digest_of(own), ROUTE, -1);
                const auto result = sessions.take(token, hello_for(ROUTE, token), T0);
                if (const auto* taken = std::get_if<Taken>(&result))
                    ++wins[static_cast<std::size_t>(taken->handle)];
                else
                    ++refusals;
                sessions.remove(digest_of(own));
            }
        });
    }
    // The counts are compared only after all threads have ended.
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < TOKENS; ++i) EXPECT_EQ(wins[static_cast<std::size_t>(i)].load(), 1) << i;
    // 8 threads make 3200 claims; 400 win and 2800 are refused.
    EXPECT_EQ(refusals.load(), TOKENS * (THREADS - 1));
    EXPECT_EQ(sessions.size(), 0u);
    EXPECT_EQ(sessions.detached(), 0u);
}

}  // namespace
}  // namespace qm
