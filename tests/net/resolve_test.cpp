// Choosing a connection's server address, with the lookup replaced so that no
// name ever leaves the machine.
#include "relay/resolve.hpp"

#include "fake_lookup.hpp"
#include "harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

namespace qm {
namespace {

// What fake_lookup was last asked, and how often since a test last reset it. It is global because
// a lookup is a plain function, so its contents carry over from one test to the next.
struct Recorded {
    int calls = 0;
    std::string host, port;
};
Recorded recorded;
// Stays an error until a test sets the answer it wants, and then keeps that answer for later
// calls.
LookupResult fake_result = Error("unset");

LookupResult fake_lookup(const std::string& host, const std::string& port) {
    ++recorded.calls;
    recorded.host = host;
    recorded.port = port;
    return fake_result;
}

// Runs one resolution to its end and returns its result. Each call has its own HostLookups, so no
// call can join a lookup that another started.
Result<asio::ip::address> resolve(const std::string& host, std::uint16_t port, HostLookup lookup = fake_lookup) {
    asio::io_context context;
    HostLookups lookups(std::move(lookup));
    std::optional<Result<asio::ip::address>> out;
    asio::co_spawn(
        context, [&]() -> Awaitable<void> { out = co_await resolve_host(Resolver{&lookups}, host, port); },
        asio::detached);
    // Returns once the coroutine has finished and no work is left, so `out` is filled when it is
    // read below. That is also why the lambda may capture locals by reference.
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
        // Reset for each case, so that the count below belongs to this host alone.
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
    // These are from the last case; the port reaches the lookup as decimal text.
    EXPECT_EQ(recorded.host, "game.example");
    EXPECT_EQ(recorded.port, "9000");
}

TEST(ResolveHost, UnbracketedIpv6IsCutAtTheLastColon) {
    fake_result = std::vector{ip("::1")};
    // Clears the host and port left by earlier tests, so the checks below see this call. Unlike
    // the bracketed form, a bare ::1 does go to the lookup, and its own colons must not be taken
    // for the one before the port.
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

    // A lookup that succeeds with an empty list is still a failure to the caller, with a text of
    // its own in place of the "resolve host" prefix.
    fake_result = std::vector<asio::ip::address>{};
    auto empty = resolve("nowhere", 1);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().one_line(), "DNS returned no addresses for nowhere");
}

// A lookup that does not return until the test lets it.
std::promise<void> release_lookup;
std::shared_future<void> lookup_released;
// Both flags are set on the lookup's thread and polled on the test's, hence atomic.
std::atomic<bool> lookup_started{false};
std::atomic<bool> lookup_returned{false};

// Marks its start before it blocks and its return after it is let go, so the test can tell a
// lookup under way from one that has come back.
LookupResult held_lookup(const std::string&, const std::string&) {
    lookup_started = true;
    lookup_released.wait();
    lookup_returned = true;
    return std::vector{asio::ip::make_address("192.0.2.1")};
}

TEST(ResolveHost, AnAbandonedLookupEndsTheWaitAtOnceAndItsAnswerIsDropped) {
    // A promise can be fulfilled just once and gives out its future just once, so a new one lets
    // the test run again in the same process.
    release_lookup = {};
    lookup_released = release_lookup.get_future().share();
    lookup_started = false;
    lookup_returned = false;
    asio::io_context context;
    std::optional<Result<asio::ip::address>> out;
    PendingLookup pending;
    {
        // Declared before `release`, so it is destroyed after it: the promise is fulfilled first,
        // and the held thread can move on before the HostLookups goes away.
        HostLookups lookups(held_lookup);
        // However the test leaves, the lookup returns.
        struct Release {
            ~Release() { release_lookup.set_value(); }
        } release;
        asio::co_spawn(
            context,
            [&]() -> Awaitable<void> {
                out = co_await resolve_host(Resolver{&lookups}, "stuck.example", 9000, &pending);
            },
            asio::detached);
        // Until the lookup is on its thread and the resolver waits for it.
        for (int i = 0; i < 500 && !lookup_started; ++i) {
            context.run_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(lookup_started);
        EXPECT_FALSE(out);
        pending.abandon();
        // The lookup is still held during this time, so an outcome can come only from the
        // abandonment.
        context.run_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(out) << "the wait outlived its abandonment";
        ASSERT_FALSE(*out);
        EXPECT_EQ(out->error().one_line(), "resolve host stuck.example: lookup abandoned");
    }  // the answer comes after all, to nobody
    for (int i = 0; i < 500 && !lookup_returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(lookup_returned);
    // The flag is set just before held_lookup returns, so the thread needs a moment more to hand
    // its answer over.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Lets any handler that the late answer posted run, as it would in a worker; the outcome must
    // still be the abandonment.
    context.restart();
    context.run();
    EXPECT_EQ(out->error().one_line(), "resolve host stuck.example: lookup abandoned");
}

using Outcome = std::optional<Result<asio::ip::address>>;

// A free coroutine with parameters by value: the host is copied into the coroutine's frame and
// outlives the caller's string. `out` and `pending` are pointers and must stay valid until the
// wait ends.
Awaitable<void> resolve_into(Resolver resolver, std::string host, std::uint16_t port, PendingLookup* pending,
                             Outcome* out) {
    *out = co_await resolve_host(resolver, std::move(host), port, pending);
}

// Connections of one worker waiting for their hosts, on the test's thread.
class Waiters {
public:
    // With the other members of Resolver left at their defaults, there is no hosts file and no
    // separate lane for listed names.
    explicit Waiters(HostLookups& lookups) : Waiters(Resolver{&lookups}) {}
    explicit Waiters(Resolver resolver) : resolver_(resolver) {}

    // Starts a wait and runs it until it waits; returns its outcome's place.
    Outcome& start(const std::string& host, std::uint16_t port = 9000, PendingLookup* pending = nullptr) {
        // A deque keeps references to its elements valid as it grows at the end. The coroutine
        // writes through this address later, and tests hold the reference, so a vector would not
        // do.
        auto& out = outcomes_.emplace_back();
        asio::co_spawn(context_, resolve_into(resolver_, host, port, pending, &out), asio::detached);
        // poll() runs what is ready without blocking, so the coroutine has got as far as its wait
        // when start() returns. The restart comes first because an earlier run that found no work
        // left the context stopped.
        context_.restart();
        context_.poll();
        return out;
    }
    // Runs the waits until `done` holds; false after `timeout`.
    template <class Done>
    bool run_until(Done done, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            context_.restart();
            // Waits at most 10 ms for a handler, so that `done` and the deadline are looked at
            // again even when nothing happens.
            context_.run_one_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    bool all_done() const {
        return std::all_of(outcomes_.begin(), outcomes_.end(), [](const Outcome& out) { return out.has_value(); });
    }
    asio::io_context& context() { return context_; }

private:
    // The hint 1 tells Asio that one thread at a time runs this context.
    asio::io_context context_{1};
    Resolver resolver_;
    std::deque<Outcome> outcomes_;
};

// Gives waiting, address and error as one text, so a single comparison covers all three and a
// failed one prints what was there.
std::string text_of(const Outcome& out) {
    if (!out) return "(still waiting)";
    return *out ? out->value().to_string() : out->error().one_line();
}

// Waiters on two workers, with the name's lookup held until all of them wait:
// one lookup, whatever their ports, and each gets its answer on its own
// worker, failures and their texts included. A later hello looks it up anew.
TEST(SharedLookups, WaitersForOneNameShareOneLookupAndItsAnswer) {
    constexpr int PER_WORKER = 4;
    const struct {
        const char* name;
        LookupResult answer;
        std::string expected;
    } cases[] = {
        {"addresses", std::vector{ip("2001:db8::1"), ip("192.0.2.7"), ip("192.0.2.8")}, "192.0.2.7"},
        {"a failure", Error("Temporary failure in name resolution"),
         "resolve host game.example: Temporary failure in name resolution"},
        {"no addresses", std::vector<asio::ip::address>{}, "DNS returned no addresses for game.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLookup fake(c.answer);
        // Held before anyone asks, so that no answer can arrive until all the waiters have joined.
        fake.hold("game.example");
        HostLookups lookups(fake.function());
        // Each element is built in place, which is needed because an io_context can be neither
        // copied nor moved.
        Waiters workers[2] = {Waiters(lookups), Waiters(lookups)};
        std::vector<Outcome*> outcomes;
        // The workers take turns, with ports 9000 to 9007. The first to ask is on worker 0 with
        // port 9000, which is the port the one lookup is expected to carry.
        for (int i = 0; i < PER_WORKER; ++i)
            for (auto& worker : workers)
                outcomes.push_back(&worker.start("game.example", static_cast<std::uint16_t>(9000 + outcomes.size())));
        ASSERT_TRUE(fake.wait_running(1));
        fake.release();
        // From here each context is run by its own thread, as two workers would be. The join below
        // comes before the test reads worker 1's outcomes.
        std::thread other([&] { workers[1].run_until([&] { return workers[1].all_done(); }); });
        EXPECT_TRUE(workers[0].run_until([&] { return workers[0].all_done(); }));
        other.join();
        EXPECT_TRUE(workers[1].all_done());
        for (const Outcome* out : outcomes) EXPECT_EQ(text_of(*out), c.expected);
        EXPECT_EQ(fake.calls("game.example"), 1);
        EXPECT_EQ(fake.last_port(), "9000") << "the first waiter's port";

        // The first lookup is over and its answer is not kept, so this start makes a second call.
        auto& later = workers[0].start("game.example");
        EXPECT_TRUE(workers[0].run_until([&] { return later.has_value(); }));
        EXPECT_EQ(text_of(later), c.expected);
        EXPECT_EQ(fake.calls("game.example"), 2);
    }
}

// More names held up than the pool once had threads, and still a name that
// answers is not delayed by them.
TEST(SharedLookups, NamesHeldUpDelayNoOtherName) {
    constexpr int HELD = 12;
    FakeLookup fake;
    fake.answer("live.example", std::vector{ip("198.51.100.4")});
    HostLookups lookups(fake.function());
    Waiters waiters(lookups);
    for (int i = 0; i < HELD; ++i) {
        const auto name = "dead-" + std::to_string(i) + ".example";
        fake.hold(name);
        waiters.start(name);
    }
    // Passes only if all twelve lookups are inside the fake at once, each blocking a thread.
    ASSERT_TRUE(fake.wait_running(HELD)) << "the held names do not run side by side";

    const auto asked = std::chrono::steady_clock::now();
    auto& live = waiters.start("live.example");
    ASSERT_TRUE(waiters.run_until([&] { return live.has_value(); }, std::chrono::seconds(2)))
        << "the name waited behind the held ones";
    // Tighter than the 2 s the wait allows, so an answer that comes but comes late fails here and
    // not as a missing one.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    EXPECT_EQ(text_of(live), "198.51.100.4");
    EXPECT_FALSE(waiters.all_done());
    // Twelve threads are blocked and one more served the live name, which makes 13.
    EXPECT_EQ(lookups.threads(), static_cast<std::size_t>(HELD + 1));
    fake.release();
    EXPECT_TRUE(waiters.run_until([&] { return waiters.all_done(); }));
}

// Every thread of the pool held up, and a name the hosts file lists is still
// looked up at once, on its own lane; a name it does not list waits its turn.
TEST(SharedLookups, NamesTheHostsFileListsWaitForNoThreadOfThePool) {
    e2e::ScratchDir dir;
    // The stream is a temporary, closed and flushed at the end of this statement, so the file is
    // complete when HostsFileNames is given its path.
    std::ofstream(dir.path() + "/hosts") << "198.51.100.9 listed.example\n";
    HostsFileNames hosts_file(dir.path() + "/hosts");
    FakeLookup pool_fake, listed_fake(std::vector{ip("198.51.100.9")});
    // Two threads, which the two dead names below occupy, so that anything else sent to this pool
    // has to queue.
    HostLookups pool(pool_fake.function(), {.max_threads = 2});
    HostLookups listed(listed_fake.function(), {.max_threads = 1});
    Waiters waiters(Resolver{&pool, &hosts_file, &listed});
    for (const char* name : {"dead-1.example", "dead-2.example"}) {
        pool_fake.hold(name);
        waiters.start(name);
    }
    ASSERT_TRUE(pool_fake.wait_running(2));
    auto& unlisted = waiters.start("unlisted.example");

    auto& first = waiters.start("listed.example");
    auto& other_case = waiters.start("LISTED.example");
    ASSERT_TRUE(waiters.run_until([&] { return first && other_case; }, std::chrono::seconds(2)))
        << "the listed name waited behind the held ones";
    EXPECT_EQ(text_of(first), "198.51.100.9");
    EXPECT_EQ(text_of(other_case), "198.51.100.9");
    // Both spellings match the hosts file's entry, but they are looked up separately and not
    // shared, hence two calls. With one thread in this lane they run one after the other.
    EXPECT_EQ(listed_fake.calls("listed.example") + listed_fake.calls("LISTED.example"), 2);
    EXPECT_EQ(pool_fake.calls("listed.example") + pool_fake.calls("LISTED.example"), 0);
    EXPECT_FALSE(unlisted.has_value());

    // Frees the pool's threads, and the queued name gets its turn there, not on the listed lane.
    pool_fake.release();
    EXPECT_TRUE(waiters.run_until([&] { return waiters.all_done(); }));
    EXPECT_EQ(pool_fake.calls("unlisted.example"), 1);
    EXPECT_EQ(listed_fake.calls("unlisted.example"), 0);
}

// A connection that gives up stops waiting at once, with the reason it gives
// or the lookup's own; the others still get the answer of the one lookup.
TEST(SharedLookups, AnAbandonedWaiterEndsAtOnceAndTheOthersStillGetTheAnswer) {
    FakeLookup fake;
    fake.hold("shared.example");
    HostLookups lookups(fake.function());
    Waiters waiters(lookups);
    // One handle for each wait that may be given up; abandoning it ends that wait and leaves the
    // shared lookup running.
    PendingLookup timed_out, left;
    auto& first = waiters.start("shared.example");
    auto& quiet = waiters.start("shared.example", 9000, &timed_out);
    auto& gone = waiters.start("shared.example", 9000, &left);
    auto& last = waiters.start("shared.example");
    ASSERT_TRUE(fake.wait_running(1));

    timed_out.abandon();
    left.abandon(Error("ws closed during host lookup"));
    // The lookup is still held, so these two cannot have ended by an answer.
    EXPECT_TRUE(waiters.run_until([&] { return quiet && gone; }, std::chrono::milliseconds(500)));
    EXPECT_EQ(text_of(quiet), "resolve host shared.example: lookup abandoned");
    // A reason given to abandon() comes out as it is, without the "resolve host" prefix that the
    // default text has.
    EXPECT_EQ(text_of(gone), "ws closed during host lookup");
    EXPECT_FALSE(first || last);

    fake.release();
    EXPECT_TRUE(waiters.run_until([&] { return first && last; }));
    EXPECT_EQ(text_of(first), "192.0.2.1");
    EXPECT_EQ(text_of(last), "192.0.2.1");
    EXPECT_EQ(text_of(quiet), "resolve host shared.example: lookup abandoned") << "answered after it gave up";
    EXPECT_EQ(fake.calls("shared.example"), 1);
}

// /etc/hosts answers these without a query.
TEST(ResolveHost, SystemLookupOfLocalhostAndRefusedName) {
    auto local = resolve("localhost", 9000, system_lookup);
    ASSERT_TRUE(local) << local.error().one_line();
    EXPECT_EQ(*local, ip("127.0.0.1"));
    // The host is a single space, so the expected text has two before the colon: the separator and
    // the host itself. rfind from position 0 checks the beginning alone, as the rest is the
    // system's own wording.
    auto refused = resolve(" ", 9000, system_lookup);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().one_line().rfind("resolve host  : ", 0), 0u) << refused.error().one_line();
}

}  // namespace
}  // namespace qm
