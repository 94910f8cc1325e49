/*
 * Checks which names are taken from hosts-file text: those on a line that opens with a valid
 * address, in lower case, with anything after a # left out.
 */
#include "relay/hosts_file.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qm {
namespace {

// Gathers the names into a set, so that neither their order nor a repeat matters: localhost stands
// on two lines of the first case and is expected once.
std::set<std::string> names(std::string_view text) {
    const auto found = names_in_hosts_file(text);
    return {found.begin(), found.end()};
}

TEST(HostsFile, NamesOfEveryLineThatGivesAnAddress) {
    const struct {
        const char* text;
        std::set<std::string> expected;
    } cases[] = {
        {"127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n",
         {"localhost", "ip6-localhost", "ip6-loopback"}},
        {"# 10.0.0.1 commented.example\n10.0.0.2 game.example # old.example\n", {"game.example"}},
        {"10.0.0.3\tGame.Example \t alias\r\n", {"game.example", "alias"}},
        {"  10.0.0.4   indented.example", {"indented.example"}},
        {"not-an-address name.example\n300.1.1.1 out-of-range.example\n10.0.0.5\n", {}},
        {"10.0.0.6 first.example\n\n\n#\n2001:db8::6 second.example", {"first.example", "second.example"}},
        {"10.0.0.7#comment.example\n", {}},
        {"", {}},
    };
    // The text is printed on a mismatch, as these cases carry no name.
    for (const auto& c : cases) EXPECT_EQ(names(c.text), c.expected) << c.text;
}

TEST(HostsFile, KeysIgnoreCase) { EXPECT_EQ(hosts_file_key("Game.EXAMPLE"), "game.example"); }

}  // namespace
}  // namespace qm
