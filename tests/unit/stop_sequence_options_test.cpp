// --drain-delay and --close-spread: whole seconds up to a day, 0 by
// default, carried into Config.
#include "command_line_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

// One option under test. The two member pointers let a single test body read the parsed field in
// Cli and the matching setting in Config for whichever option the row names.
struct StopOption {
    std::string_view name;
    std::uint32_t Cli::*field;
    std::chrono::seconds Config::*setting;
};

const StopOption STOP_OPTIONS[] = {
    {"drain-delay", &Cli::drain_delay_seconds, &Config::drain_delay},
    {"close-spread", &Cli::close_spread_seconds, &Config::close_spread},
};

TEST(StopSequenceOptions, AcceptedValuesReachConfig) {
    for (const auto& option : STOP_OPTIONS) {
        SCOPED_TRACE(option.name);
        const std::string flag = fmt::format("--{}", option.name);
        // The cases below hold string_views, so flag and attached are named strings that live
        // through the whole iteration; a temporary here would leave the views dangling.
        const std::string attached = flag + "=86400";
        const struct {
            std::vector<std::string_view> args;
            // 86400 is 24 * 60 * 60, the full day. The rows cover the default, an explicit zero,
            // the detached form and the attached form.
            std::uint32_t seconds;
        } cases[] = {
            {{}, 0},
            {{flag, "0"}, 0},
            {{flag, "15"}, 15},
            {{attached}, 86400},
        };
        for (const auto& c : cases) {
            const auto result = parse(c.args);
            const Cli* cli = std::get_if<Cli>(&result);
            ASSERT_NE(cli, nullptr) << std::get<CliExit>(result).err;
            // Member access binds tighter than ->*, so option.field is read first and then applied
            // to cli.
            EXPECT_EQ(cli->*option.field, c.seconds);
            const auto config = Config::from_cli(*cli);
            ASSERT_TRUE(config);
            EXPECT_EQ((*config).*option.setting, std::chrono::seconds(c.seconds));
        }
    }
}

TEST(StopSequenceOptions, RepeatedOptionIsACommandLineError) {
    for (const auto& option : STOP_OPTIONS) {
        const std::string shown = fmt::format("'--{} <SECONDS>'", option.name);
        const std::string flag = fmt::format("--{}", option.name);
        // The strings built here last until the end of the full expression, so they are still
        // alive while the call runs.
        expect_usage_error({flag + "=1", flag + "=2"}, fmt::format("the argument {} cannot be used multiple times", shown));
    }
}

TEST(StopSequenceOptions, HelpListsThemAfterTheGrace) {
    // Kept by value, because the parse result it comes from is gone once this statement ends.
    const std::string out = std::get<CliExit>(parse({"--help"})).out;
    const auto grace = out.find("--shutdown-grace <SECONDS>");
    const auto drain = out.find("\n      --drain-delay <SECONDS>\n          Seconds the bridge goes on accepting after "
                                "SIGTERM or SIGINT");
    const auto spread = out.find("\n      --close-spread <SECONDS>\n          Seconds over which the stop's closes");
    // Both positions serve as search starts further down, so the test stops here if either entry
    // is absent.
    ASSERT_NE(drain, std::string::npos) << out;
    ASSERT_NE(spread, std::string::npos) << out;
    EXPECT_LT(grace, drain);
    EXPECT_LT(drain, spread);
    // Searching from the entry's own position keeps a default printed earlier in the help from
    // satisfying the check.
    EXPECT_NE(out.find("its connections [default: 0]\n", drain), std::string::npos);
    EXPECT_NE(out.find("0: all at once [default: 0]\n", spread), std::string::npos);
}

}  // namespace
}  // namespace qm
