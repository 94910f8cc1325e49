// --shutdown-grace <SECONDS>: parsed like the other options, listed in the
// help, carried into Config.
#include "command_line_args.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

// The option as the usage errors quote it, placeholder included; both expected messages below are
// built from it.
constexpr std::string_view GRACE = "'--shutdown-grace <SECONDS>'";

TEST(ShutdownGraceOption, AcceptedValues) {
    // With no arguments the default of 5 shows. A leading plus and leading zeros are taken as
    // plain decimal, so 007 is 7, and 4294967295 is the largest value a uint32 holds. The last row
    // puts other options on both sides of this one.
    const struct {
        std::vector<std::string_view> args;
        std::uint32_t seconds;
    } cases[] = {
        {{}, 5},
        {{"--shutdown-grace", "0"}, 0},
        {{"--shutdown-grace=30"}, 30},
        {{"--shutdown-grace", "+7"}, 7},
        {{"--shutdown-grace=007"}, 7},
        {{"--shutdown-grace=4294967295"}, 4294967295u},
        {{"--listen", "127.0.0.1:1", "--shutdown-grace", "2", "--default-world-port-offset=-1"}, 2},
    };
    for (const auto& c : cases) {
        const auto result = parse(c.args);
        // cli points into result, so result has to stay a named variable for as long as cli is
        // used.
        const Cli* cli = std::get_if<Cli>(&result);
        ASSERT_NE(cli, nullptr) << std::get<CliExit>(result).err;
        EXPECT_EQ(cli->shutdown_grace_seconds, c.seconds) << fmt::format("{}", fmt::join(c.args, " "));
    }
}

TEST(ShutdownGraceOption, MissingOrRepeatedValueIsACommandLineError) {
    const struct {
        std::vector<std::string_view> args;
        std::string message;  // the "error: " line without its label
    } cases[] = {
        {{"--shutdown-grace"}, fmt::format("a value is required for {} but none was supplied", GRACE)},
        {{"--shutdown-grace=1", "--shutdown-grace=2"},
         fmt::format("the argument {} cannot be used multiple times", GRACE)},
    };
    for (const auto& c : cases) expect_usage_error(c.args, c.message);
}

TEST(ShutdownGraceOption, HelpListsItBetweenTheOffsetAndHelp) {
    const auto result = parse({"--help"});
    const std::string& out = std::get<CliExit>(result).out;
    // The leading newline and the closing blank line make this match one complete help entry, not
    // a mention of the option inside other text.
    const std::string entry =
        "\n      --shutdown-grace <SECONDS>\n"
        "          Seconds that open connections get to end after SIGTERM or SIGINT before they are closed "
        "[default: 5]\n\n";
    const auto at = out.find(entry);
    ASSERT_NE(at, std::string::npos) << out;
    // If the offset entry were absent, find would return npos, the largest size_t, and this
    // comparison would fail too.
    EXPECT_LT(out.find("--default-world-port-offset <"), at);
    EXPECT_GT(out.find("-h, --help"), at);
}

TEST(ShutdownGraceOption, ConfigCarriesTheGrace) {
    Cli cli;
    // A Cli that never went through parse already holds the default, so the 5 comes from the
    // field's initial value.
    EXPECT_EQ(Config::from_cli(cli)->shutdown_grace, std::chrono::seconds(5));
    cli.shutdown_grace_seconds = 0;
    EXPECT_EQ(Config::from_cli(cli)->shutdown_grace, std::chrono::seconds(0));
    // The top of the uint32 range has to arrive as the same positive number of seconds, with no
    // wrap to a negative duration.
    cli.shutdown_grace_seconds = 4294967295u;
    EXPECT_EQ(Config::from_cli(cli)->shutdown_grace, std::chrono::seconds(4294967295u));
}

}  // namespace
}  // namespace qm
