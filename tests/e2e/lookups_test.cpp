// Host lookups on the binary, behind a name server of the test's own that
// answers some names and never answers others: a dead name holds up no other
// name, the connections that ask for one name share its lookup, and a client
// that leaves during a lookup is let go at once. The bridge, its name server
// and its clients are all in a network namespace the test makes.
#include "harness.hpp"
#include "raw_client.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// How long the bridge's resolver waits for the name server, once: far longer
// than a connection that need not wait may take.
constexpr int RESOLVER_TIMEOUT_SECONDS = 3;
constexpr auto RESOLVER_TIMEOUT = std::chrono::seconds(RESOLVER_TIMEOUT_SECONDS);
constexpr int MANY = 40;
// The bridge's lookup threads at most.
constexpr int LOOKUP_THREADS = 128;
// Its /etc/hosts; the name server knows nothing of this name.
const std::string LISTED_NAME = "listed.test";
const std::string HOSTS = "127.0.0.1 localhost\n127.0.0.1 " + LISTED_NAME + "\n";

double in_seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Lookups : public ::testing::Test {
protected:
    void SetUp() override {
        try {
            network_.emplace();
        } catch (const std::exception& e) {
            GTEST_SKIP() << "no network namespaces of the test's own to be had here: " << e.what();
        }
        dns_.emplace(network_->netns(), std::map<std::string, std::string>{{"fast.test", "127.0.0.1"}});
        bridge_.emplace(Bridge::Options{.args = {"--listen", "127.0.0.1:0"},
                                        .overlays = dns_->overlays(RESOLVER_TIMEOUT_SECONDS, HOSTS),
                                        .netns = network_->netns()});
    }

    // Upgraded clients, their sockets in the bridge's namespace.
    std::vector<std::unique_ptr<RawClient>> clients(int count) {
        std::vector<std::unique_ptr<RawClient>> made;
        in_netns(network_->netns(), [&] {
            for (int i = 0; i < count; ++i) made.push_back(std::make_unique<RawClient>(bridge_->port()));
        });
        return made;
    }

    static void ask_for(RawClient& client, const std::string& host) {
        client.send(masked(0x81, hello(9000, std::nullopt, host)));
    }

    // Until the name server has been asked about `count` names, each of them
    // by a lookup of its own; false if that takes longer than a lookup of
    // a dead name.
    bool lookups_under_way(std::size_t count) {
        return eventually([&] { return dns_->names_asked() >= count; }, RESOLVER_TIMEOUT - std::chrono::milliseconds(500));
    }

    std::optional<LoopbackNetwork> network_;
    std::optional<NameServer> dns_;
    std::optional<Bridge> bridge_;
};

std::string dead_name(int i) { return "dead-" + std::to_string(i) + ".test"; }

// Dead names in flight by the dozen, some of their clients gone and some
// still there, and a name that answers is answered at once.
TEST_F(Lookups, NamesTheNameServerNeverAnswersDelayNoOtherName) {
    auto waiting = clients(MANY);
    auto fast = std::move(clients(1).front());
    for (int i = 0; i < MANY; ++i) ask_for(*waiting[i], dead_name(i));
    ASSERT_TRUE(lookups_under_way(MANY)) << "only " << dns_->names_asked() << " of " << MANY
                                         << " dead names were looked up side by side";
    for (int i = 0; i < MANY; i += 2) waiting[i].reset();

    const auto asked = Clock::now();
    const auto reply = fast->handshake(hello(9000, std::nullopt, "fast.test"));
    const auto took = Clock::now() - asked;
    EXPECT_EQ(reply, R"({"v":1,"ok":true,"ip":"127.0.0.1","login_port":9000,"world_port":9001})");
    EXPECT_LT(took, std::chrono::seconds(1)) << in_seconds(took) << " s";
    EXPECT_EQ(dns_->queries("fast.test", NameServer::A), 1);
    std::printf("[   info   ] answered in %.3f s behind %d dead names\n", in_seconds(took), MANY);
}

// Dead names in flight on every lookup thread and more waiting for one, and
// a name that /etc/hosts lists is answered at once, without a query.
TEST_F(Lookups, DeadNamesOnEveryLookupThreadDelayNoNameTheHostsFileLists) {
    constexpr int DEAD = LOOKUP_THREADS + 2;
    auto waiting = clients(DEAD);
    auto listed = std::move(clients(1).front());
    for (int i = 0; i < DEAD; ++i) ask_for(*waiting[i], dead_name(i));
    ASSERT_TRUE(lookups_under_way(LOOKUP_THREADS))
        << "only " << dns_->names_asked() << " of " << LOOKUP_THREADS << " dead names were looked up side by side";

    const auto asked = Clock::now();
    const auto reply = listed->handshake(hello(9000, std::nullopt, LISTED_NAME));
    const auto took = Clock::now() - asked;
    EXPECT_EQ(reply, R"({"v":1,"ok":true,"ip":"127.0.0.1","login_port":9000,"world_port":9001})");
    EXPECT_LT(took, std::chrono::seconds(1)) << in_seconds(took) << " s";
    EXPECT_EQ(dns_->queries(LISTED_NAME, NameServer::A), 0);
    std::printf("[   info   ] %s answered in %.3f s behind %d dead names\n", LISTED_NAME.c_str(), in_seconds(took),
                DEAD);
}

// One lookup for all the connections that ask for a name, however many:
// the name server sees one lookup's queries, and every one of them gets the
// one answer, at the same time.
TEST_F(Lookups, ConnectionsAskingForOneSlowNameShareOneLookup) {
    auto waiting = clients(MANY);
    for (auto& client : waiting) ask_for(*client, "slow.test");
    ASSERT_TRUE(lookups_under_way(1));

    std::set<std::string> replies;
    const auto deadline = Clock::now() + RESOLVER_TIMEOUT + TIMEOUT;
    for (auto& client : waiting) {
        const auto frame = client->next_frame(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        replies.insert(frame ? frame->payload : "(none)");
    }
    EXPECT_EQ(replies, std::set<std::string>{R"({"v":1,"ok":false,"error":"resolve host slow.test: )"
                                             R"(Temporary failure in name resolution"})"});
    // A and AAAA, side by side, each asked once: no retry is configured.
    EXPECT_EQ(dns_->queries("slow.test", NameServer::A), 1);
    EXPECT_EQ(dns_->queries("slow.test", NameServer::AAAA), 1);
}

// Its closing line comes when it leaves, not when the resolver gives up.
TEST_F(Lookups, AClientThatLeavesDuringASlowLookupGetsItsClosingLineAtOnce) {
    auto client = std::move(clients(1).front());
    const auto peer = client->peer();
    ask_for(*client, "gone.test");
    ASSERT_TRUE(lookups_under_way(1));

    const auto left = Clock::now();
    client.reset();
    const auto line = bridge_->wait_for_line(peer + " connection ", RESOLVER_TIMEOUT + TIMEOUT);
    const auto took = Clock::now() - left;
    ASSERT_TRUE(line) << "no closing line";
    EXPECT_TRUE(line->ends_with(peer + " connection ended: ws closed during host lookup")) << *line;
    EXPECT_LT(took, std::chrono::seconds(1)) << in_seconds(took) << " s";
    std::printf("[   info   ] closing line %.3f s after the client left\n", in_seconds(took));
}

}  // namespace
}  // namespace e2e
