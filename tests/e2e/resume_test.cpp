// Session resume across a network change: the client's path is cut without
// a FIN by a drop rule in its namespace, and it comes back from another
// address of that namespace.
#include "harness.hpp"
#include "raw_client.hpp"
#include "relay/resume_token.hpp"
#include "testkit/resume_reply.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* SECOND_ADDRESS = "192.0.2.3";
// How late past its deadline the sweep may end a kept session, on a shared machine.
constexpr auto LATE = 1500ms;

// Takes what follows the last slash, so "/run/netns/a" gives "a". Without a slash rfind returns
// npos, npos + 1 wraps to 0 and the whole string comes back. The ip commands below take this name,
// while in_netns is given the path as it is.
std::string namespace_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The token goes into the JSON unescaped, so it must hold no quote or backslash.
std::string resume_hello(std::uint16_t login_port, const std::string& token) {
    return R"({"v":1,"host":"127.0.0.1","login_port":)" + std::to_string(login_port) + R"(,"resume":")" + token +
           "\"}";
}

const std::string NO_SUCH_SESSION = R"({"v":1,"ok":false,"error":"resume refused: no such session"})";

// A bridge in one namespace with the game server beside it, a client in the
// other that has a second address to come back from.
class ResumeNetwork {
public:
    // The order matters: the namespaces come first, then the second address a client will bind to,
    // then the bridge and the game server that live in them.
    explicit ResumeNetwork(std::vector<std::string> extra_args) {
        network.emplace();
        testkit::ip("-n " + namespace_name(network->client_netns()) + " addr add " + SECOND_ADDRESS +
                    "/24 dev qm-client");
        std::vector<std::string> args = {"--listen", std::string(SplitNetwork::BRIDGE_ADDRESS) + ":0"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        bridge.emplace(Bridge::Options{.args = args, .netns = network->bridge_netns()});
        // A socket stays in the network namespace it was created in, so only its creation needs
        // in_netns; the tests then use the game server from their own namespace. The clients below
        // rely on the same.
        in_netns(network->bridge_netns(), [&] { game.emplace(); });
    }

    // A client relaying from `source`, its first datagram answered.
    std::unique_ptr<RawClient> relaying(const char* source, std::string& token, std::uint16_t& session_port) {
        std::unique_ptr<RawClient> client;
        in_netns(network->client_netns(), [&] {
            client = std::make_unique<RawClient>(bridge->port(), SplitNetwork::BRIDGE_ADDRESS,
                                                 RawClient::Approach{.source = source});
        });
        const auto reply = client->handshake(hello(game->login_port()));
        // A reply without a token leaves `token` empty rather than throwing.
        token = testkit::resume_token_of(reply).value_or("");
        client->send(masked(0x82, frame_of(game->login_port(), "hello")));
        // The source port the game server sees is what identifies the session in these tests: a
        // resumed session must keep it. The check is an EXPECT because gtest's ASSERT macros need
        // a function returning void; with no datagram the port is 0.
        const auto first = game->receive(0);
        EXPECT_TRUE(first);
        session_port = first ? first->source_port : 0;
        return client;
    }

    std::unique_ptr<RawClient> from_second_address() {
        std::unique_ptr<RawClient> client;
        in_netns(network->client_netns(), [&] {
            client = std::make_unique<RawClient>(bridge->port(), SplitNetwork::BRIDGE_ADDRESS,
                                                 RawClient::Approach{.source = SECOND_ADDRESS});
        });
        return client;
    }

    // Nothing of the first address's crosses the link any more, not a FIN nor a reset.
    void drop_first_address() {
        // The rules match the first address alone, outgoing by source and incoming by destination,
        // so the second address still gets through on the same interface. A failed ASSERT leaves
        // this method only, not the test that called it.
        const std::string in_client = "ip netns exec " + namespace_name(network->client_netns()) + " iptables ";
        for (const auto& rule : {in_client + "-A OUTPUT -s " + SplitNetwork::CLIENT_ADDRESS + " -j DROP",
                                 in_client + "-A INPUT -d " + SplitNetwork::CLIENT_ADDRESS + " -j DROP"})
            ASSERT_EQ(std::system(rule.c_str()), 0) << rule;
    }

    // Optionals let the constructor body decide when each is built. They are destroyed in reverse
    // order, the game server and the bridge before the network they run in.
    std::optional<SplitNetwork> network;
    std::optional<Bridge> bridge;
    std::optional<UdpServer> game;
};

bool have_iptables() { return std::system("command -v iptables >/dev/null 2>&1") == 0; }

// A macro, not a function, because GTEST_SKIP returns from the function it stands in, which has to
// be the test. The optional is declared outside the try block so that the network outlives it. Any
// std::exception from building the network, the bridge or the game server becomes a skip.
#define RESUME_NETWORK(name, ...)                                                                     \
    if (!have_iptables()) GTEST_SKIP() << "no iptables for a drop rule";                           \
    std::optional<ResumeNetwork> name;                                                             \
    try {                                                                                          \
        name.emplace(std::vector<std::string>{__VA_ARGS__});                                       \
    } catch (const std::exception& e) {                                                            \
        GTEST_SKIP() << "no network namespaces of the test's own to be had here: " << e.what();    \
    }

TEST(Resume, AClientCutOffComesBackFromAnotherAddressToTheSameSession) {
    RESUME_NETWORK(net, "--resume-window", "10", "--idle-timeout", "1", "--metrics-listen", "127.0.0.1:0");
    const auto metrics_port = net->bridge->metrics_port();
    // The metrics listener is on the loopback of the bridge's namespace, so it can be reached only
    // from inside it. Each call returns a fresh map, in which a sample that was not scraped reads
    // as 0 through operator[].
    const auto scrape = [&] {
        std::map<std::string, double> samples;
        in_netns(net->network->bridge_netns(), [&] { samples = scrape_metrics(metrics_port); });
        return samples;
    };
    std::string token;
    std::uint16_t session_port = 0;
    auto first = net->relaying(SplitNetwork::CLIENT_ADDRESS, token, session_port);
    ASSERT_FALSE(token.empty());
    net->drop_first_address();
    // Noticed by the idle deadline; kept from then on.
    const auto kept = net->bridge->wait_for_line("session kept for 10s");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->find(token), std::string::npos) << "the token itself is never logged";
    EXPECT_NE(kept->find("(token " + qm::fingerprint(token) + ")"), std::string::npos) << *kept;
    // Sent while no client is attached: the bridge has to hold these three until the resume, which
    // then delivers them in the order sent.
    for (int i = 0; i < 3; ++i) net->game->send(0, "gap " + std::to_string(i), session_port);
    EXPECT_EQ(scrape()["quellmarsh_sessions_detached"], 1);

    auto again = net->from_second_address();
    const auto reply = again->handshake(resume_hello(net->game->login_port(), token));
    ASSERT_TRUE(testkit::resume_token_of(reply)) << reply;
    // A resume hands out a new token, and the one just used stops working, as the later attempt
    // with it shows.
    EXPECT_NE(*testkit::resume_token_of(reply), token);
    for (int i = 0; i < 3; ++i) {
        const auto held = again->next_frame();
        ASSERT_TRUE(held);
        EXPECT_EQ(held->payload, frame_of(net->game->login_port(), "gap " + std::to_string(i)));
    }
    again->send(masked(0x82, frame_of(net->game->login_port(), "back")));
    const auto back = net->game->receive(0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data, "back");
    // An unchanged source port means the game server needs to know nothing of the client's new
    // address.
    EXPECT_EQ(back->source_port, session_port) << "the game server saw the session move";

    // The old token is spent.
    auto late = net->from_second_address();
    EXPECT_EQ(late->handshake(resume_hello(net->game->login_port(), token)), NO_SUCH_SESSION);
    auto samples = scrape();
    EXPECT_EQ(samples["quellmarsh_sessions_detached"], 0);
    // The two attempts above account for both counts: the first was resumed, the one with the
    // spent token refused.
    EXPECT_EQ(samples["quellmarsh_resumes_total{result=\"resumed\"}"], 1);
    EXPECT_EQ(samples["quellmarsh_resumes_total{result=\"refused\"}"], 1);
    EXPECT_EQ(samples["quellmarsh_held_datagrams_dropped_total"], 0);
}

TEST(Resume, AConnectionNotYetSeenToDropIsTakenOverAtOnce) {
    RESUME_NETWORK(net, "--resume-window", "10");
    std::string token;
    std::uint16_t session_port = 0;
    auto first = net->relaying(SplitNetwork::CLIENT_ADDRESS, token, session_port);
    net->drop_first_address();
    // The resume follows the cut directly, without waiting for the session to be kept, so the
    // bridge still counts the first connection as attached and must take the session from it.
    auto again = net->from_second_address();
    const auto reply = again->handshake(resume_hello(net->game->login_port(), token));
    ASSERT_TRUE(testkit::resume_token_of(reply)) << reply;
    EXPECT_TRUE(net->bridge->wait_for_line("session taken over by a resuming connection"));
    again->send(masked(0x82, frame_of(net->game->login_port(), "moved")));
    const auto moved = net->game->receive(0);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->source_port, session_port);
    // The other direction: a datagram to the unchanged session port must reach the new connection,
    // not the one that was cut.
    net->game->send(0, "to you", session_port);
    const auto answer = again->next_frame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, frame_of(net->game->login_port(), "to you"));
}

TEST(Resume, ASessionLeftAloneExpiresOnTime) {
    RESUME_NETWORK(net, "--resume-window", "2", "--idle-timeout", "1");
    std::string token;
    std::uint16_t session_port = 0;
    auto first = net->relaying(SplitNetwork::CLIENT_ADDRESS, token, session_port);
    net->drop_first_address();
    ASSERT_TRUE(net->bridge->wait_for_line("session kept for 2s"));
    // The clock starts when the test sees the line, a little after the bridge began the window, so
    // the measured time can fall short of 2 s. The lower bound of 1500 ms leaves half a second for
    // that; the upper one is 2 s + 1500 ms = 3.5 s.
    const auto kept_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(net->bridge->wait_for_line("kept session " + qm::fingerprint(token) + " expired"));
    const auto took = std::chrono::steady_clock::now() - kept_at;
    EXPECT_GE(took, 1500ms);
    EXPECT_LE(took, 2s + LATE);
    auto late = net->from_second_address();
    EXPECT_EQ(late->handshake(resume_hello(net->game->login_port(), token)), NO_SUCH_SESSION);
}

TEST(Resume, AnExplicitCloseEndsTheSessionAtOnce) {
    RESUME_NETWORK(net, "--resume-window", "10");
    std::string token;
    std::uint16_t session_port = 0;
    auto first = net->relaying(SplitNetwork::CLIENT_ADDRESS, token, session_port);
    // No drop rule is set here, so the close frame reaches the bridge and tells it that the client
    // meant to leave.
    first->send(masked(0x88, close_payload(1000)));
    // Waiting for the end of the stream makes sure the bridge has acted on the close before the
    // resume is tried. That attempt comes well within the 10 s window, so its refusal is due to
    // the close and not to expiry.
    ASSERT_TRUE(first->sees_end_of_stream());
    auto again = net->from_second_address();
    EXPECT_EQ(again->handshake(resume_hello(net->game->login_port(), token)), NO_SUCH_SESSION);
    EXPECT_FALSE(net->bridge->has_line("session kept"));
}

}  // namespace
}  // namespace e2e
