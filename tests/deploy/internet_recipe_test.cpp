// "Running it on the internet" as the README gives it: its command line run
// with only the listening port, the certificate's files and the metrics port
// replaced (this machine is shared), then seen to serve wss:// with its
// origins, destinations and time limits in force.
#include "harness.hpp"
#include "raw_client.hpp"
#include "test_certificate.hpp"
#include "tool.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace deploy {
namespace {

using namespace e2e;

// The README's command, its words as a shell splits them (no word of it
// holds a space or an escape: quotes are all it needs).
std::vector<std::string> readme_command() {
    const std::string readme = read_file(QM_SOURCE_DIR "/README.md");
    const std::string start = "```sh\nquellmarsh-wsbridge --listen 0.0.0.0:8443 \\\n";
    const auto at = readme.find(start);
    if (at == std::string::npos) throw std::runtime_error("README no longer begins the example with: " + start);
    const auto end = readme.find("```\n", at + start.size());
    std::string command = readme.substr(at + 6, end - at - 6);
    // Continued lines join into one.
    std::string joined;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const bool continued = command[i] == '\\' && i + 1 < command.size() && command[i + 1] == '\n';
        joined += continued ? ' ' : command[i];
        i += continued ? 1 : 0;
    }
    std::istringstream words(joined);
    std::vector<std::string> argv;
    for (std::string word; words >> word;) {
        if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') word = word.substr(1, word.size() - 2);
        argv.push_back(word);
    }
    return argv;
}

class InternetRecipe : public ::testing::Test {
protected:
    InternetRecipe() {
        const auto& certificate = shared_test_certificate();
        const std::map<std::string, std::string> replaced = {
            {"0.0.0.0:8443", "0.0.0.0:0"},
            {"/etc/quellmarsh-wsbridge/tls/fullchain.pem", certificate.fullchain},
            {"/etc/quellmarsh-wsbridge/tls/privkey.pem", certificate.privkey},
            {"127.0.0.1:9181", "127.0.0.1:0"},
        };
        auto argv = readme_command();
        EXPECT_EQ(argv.front(), "quellmarsh-wsbridge");
        argv.erase(argv.begin());
        std::size_t replacements = 0;
        for (auto& word : argv)
            if (const auto found = replaced.find(word); found != replaced.end()) word = found->second, ++replacements;
        EXPECT_EQ(replacements, replaced.size()) << "the example no longer names what the test replaces";
        bridge.emplace(Bridge::Options{.args = argv});
    }

    std::optional<Bridge> bridge;
    UdpServer server;
};

TEST_F(InternetRecipe, ServesWssToTheGamesPagesAndOnlyItsServers) {
    EXPECT_TRUE(bridge->has_line("listening on wss://0.0.0.0:" + std::to_string(bridge->port())));
    // The game's page gets through TLS and the upgrade; a game server outside
    // the allowed prefixes is refused.
    RawClient client(bridge->port(), RawClient::Approach{.extra_headers = "Origin: https://game.example.com\r\n",
                                                         .tls = true});
    const auto reply = client.handshake(hello(server.login_port()));
    EXPECT_NE(reply.find("destination not allowed: 127.0.0.1"), std::string::npos) << reply;
    // Another site's page is not served at all.
    EXPECT_THROW(RawClient(bridge->port(), RawClient::Approach{.extra_headers = "Origin: https://other.example\r\n",
                                                               .tls = true}),
                 std::exception);
    EXPECT_TRUE(bridge->wait_for_line("origin not allowed: https://other.example"));
}

TEST_F(InternetRecipe, AClientThatNeverSaysHelloIsLetGo) {
    RawClient client(bridge->port(), RawClient::Approach{.extra_headers = "Origin: https://game.example.com\r\n",
                                                         .tls = true});
    const auto frame = client.next_frame(15s);
    ASSERT_TRUE(frame.has_value()) << "still open after the handshake timeout";
    EXPECT_NE(frame->payload.find("handshake timed out after 10 s"), std::string::npos) << frame->payload;
}

}  // namespace
}  // namespace deploy
