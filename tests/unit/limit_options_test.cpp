// The time limits, the connection cap, busy polling and the worker count on
// the command line: off (or the machine's own count) unless given, parsed like --shutdown-grace, bounded (a day; a second of
// busy polling), and the idle timeout only above the ping interval; carried
// into Config.
#include "command_line_args.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

TEST(LimitOptions, AcceptedValuesReachConfig) {
    const struct {
        std::vector<std::string_view> args;
        std::uint32_t handshake, ping, idle, max_connections;
        std::uint32_t busy_poll = 0;
        std::size_t workers = 0;
    } cases[] = {
        {{}, 0, 0, 0, 0},
        {{"--busy-poll", "50"}, 0, 0, 0, 0, 50},
        {{"--busy-poll=1000000", "--max-connections=7"}, 0, 0, 0, 7, 1'000'000},
        {{"--handshake-timeout", "10", "--ping-interval=25", "--idle-timeout", "60", "--max-connections=20000"},
         10, 25, 60, 20000},
        {{"--handshake-timeout=86400", "--idle-timeout=86400"}, 86400, 0, 86400, 0},
        // Without pings any idle timeout goes, and pings without one.
        {{"--idle-timeout", "1"}, 0, 0, 1, 0},
        {{"--ping-interval", "+30"}, 0, 30, 0, 0},
        {{"--ping-interval=0", "--idle-timeout=0", "--max-connections", "4294967295"}, 0, 0, 0, 4294967295u},
        // Only a set idle timeout must outlast the pings.
        {{"--ping-interval=5", "--idle-timeout=0"}, 0, 5, 0, 0},
        {{"--ping-interval=5", "--idle-timeout=6"}, 0, 5, 6, 0},
        {{"--workers", "64"}, 0, 0, 0, 0, 0, 64},
        {{"--workers=1", "--busy-poll=10"}, 0, 0, 0, 0, 10, 1},
        {{"--workers=0"}, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const auto result = parse(c.args);
        const Cli* cli = std::get_if<Cli>(&result);
        ASSERT_NE(cli, nullptr) << std::get<CliExit>(result).err;
        const auto config = Config::from_cli(*cli);
        ASSERT_TRUE(config);
        EXPECT_EQ(config->connection.handshake_timeout, std::chrono::seconds(c.handshake));
        EXPECT_EQ(config->connection.ping_interval, std::chrono::seconds(c.ping));
        EXPECT_EQ(config->connection.idle_timeout, std::chrono::seconds(c.idle));
        EXPECT_EQ(config->connection.has_deadlines(), c.handshake + c.ping + c.idle != 0);
        EXPECT_EQ(config->max_connections, c.max_connections);
        EXPECT_EQ(config->busy_poll, std::chrono::microseconds(c.busy_poll));
        EXPECT_EQ(config->workers, c.workers);
    }
}

TEST(LimitOptions, BadValuesAreCommandLineErrors) {
    const struct {
        std::vector<std::string_view> args;
        std::string message;  // the "error: " line without its label
    } cases[] = {
        {{"--ping-interval=25", "--idle-timeout=25"},
         "invalid value '25' for '--idle-timeout <SECONDS>': must be greater than --ping-interval (25)"},
        // The order on the line does not matter.
        {{"--idle-timeout=10", "--ping-interval=30"},
         "invalid value '10' for '--idle-timeout <SECONDS>': must be greater than --ping-interval (30)"},
        {{"--max-connections=1", "--max-connections=2"}, "the argument '--max-connections <N>' cannot be used multiple times"},
        {{"--workers=2", "--workers=3"}, "the argument '--workers <N>' cannot be used multiple times"},
    };
    for (const auto& c : cases) expect_usage_error(c.args, c.message);
}

TEST(LimitOptions, HelpListsEachWithItsDefault) {
    const auto result = parse({"--help"});
    const std::string& out = std::get<CliExit>(result).out;
    for (const std::string_view option :
         {"--handshake-timeout <SECONDS>", "--ping-interval <SECONDS>", "--idle-timeout <SECONDS>", "--max-connections <N>",
          "--busy-poll <MICROSECONDS>", "--workers <N>"}) {
        const auto at = out.find(fmt::format("      {}\n", option));
        ASSERT_NE(at, std::string::npos) << option;
        const auto end = out.find("\n\n", at);
        EXPECT_TRUE(out.substr(at, end - at).ends_with("[default: 0]")) << out.substr(at, end - at);
    }
}

}  // namespace
}  // namespace qm
