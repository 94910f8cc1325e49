/*
 * Checks the way from command-line arguments to settings in its two steps. The parser turns
 * arguments into a Cli or into a CliExit with status and output, and Config::from_cli then turns a
 * Cli into a Config or an error. Most tests are tables of arguments and expected results run
 * through the shared parse() helper, which puts the program's name in front. The socket address
 * parser is tested here as well, since the listen options are judged by it.
 */
#include "command_line_args.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace qm {
namespace {

// Must match the start of the help screen to the letter, so a change to that text has to be made
// here too.
constexpr std::string_view ABOUT =
    "WebSocket\u2192UDP bridge in front of one or more ACE servers. Each WS connection announces its "
    "destination via a JSON handshake; binary frames after that carry only [port:u16][payload].";
// The option as error messages quote it, used by the table of rejected command lines.
constexpr std::string_view OFFSET = "'--default-world-port-offset <DEFAULT_WORLD_PORT_OFFSET>'";

// Returns a value, so it cannot use ASSERT, which needs a void function. It records the failure
// and hands back an empty CliExit, and the caller's own checks go on from there. Several tests
// also call it in the message of a failed assertion, where it is evaluated only if the Cli was
// missing.
CliExit exit_of(const std::variant<Cli, CliExit>& result) {
    if (const auto* exit = std::get_if<CliExit>(&result)) return *exit;
    ADD_FAILURE() << "the command line was accepted";
    return {};
}

// Removes only colour and style sequences, such as ESC[1;31m. Any other escape stays in the text
// and makes the comparison with the plain output fail.
std::string strip_escapes(const std::string& text) {
    static const std::regex escape("\x1b\\[[0-9;]*m");
    return std::regex_replace(text, escape, "");
}

std::string describe(const std::vector<std::string_view>& args) {
    std::string out;
    // The brackets make an empty argument visible in a failure: --listen followed by an empty
    // string prints as [--listen] [].
    for (auto a : args) out += fmt::format(" [{}]", a);
    return out;
}

TEST(CommandLine, HelpScreenOnStdoutWithStatusZero) {
    for (std::string_view flag : {"-h", "--help"}) {
        SCOPED_TRACE(flag);
        const CliExit exit = exit_of(parse({flag}));
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.err, "");
        const std::string header = fmt::format("{}\n\nUsage: quellmarsh-wsbridge [OPTIONS]\n\nOptions:\n", ABOUT);
        ASSERT_TRUE(exit.out.starts_with(header)) << exit.out;

        // Each entry in order, with its default where it has one.
        std::size_t at = header.size();
        // Each search starts where the last match ended, so a piece that exists but stands too
        // early counts as missing. Text between two pieces is skipped, so a help entry that is not
        // in this list does not fail the test.
        for (std::string_view piece : {
                 "--listen <LISTEN>", "WS listen address (host:port)", "[default: 0.0.0.0:8080]",
                 "--webtransport-listen <WEBTRANSPORT_LISTEN>", "WebTransport listen address",
                 "--webtransport-self-signed", "Serve WebTransport with a self-signed ECDSA P-256 certificate",
                 "--default-world-port-offset <DEFAULT_WORLD_PORT_OFFSET>",
                 "Default world-port offset relative to the announced login port. Used when a handshake omits "
                 "`world_port`. ACE convention is +1",
                 "[default: 1]", "--allow-target <TARGET>", "Relay only to this IP prefix and port range",
                 "--allow-origin <ORIGIN>", "Accept browser pages only from this origin",
                 "--metrics-listen <METRICS_LISTEN>", "Prometheus metrics listen address (host:port)",
                 "--max-buffered-input <BYTES>", "Memory that incoming messages not yet complete may hold",
                 "[default: a quarter of the memory available]", "-h, --help",
                 "Print help", "-V, --version", "Print version"}) {
            const auto found = exit.out.find(piece, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << exit.out;
            // Moving past the match keeps a repeated text from being found twice in the same
            // place. Both --listen and the port offset have a default, and each must show its own.
            at = found + piece.size();
        }
        EXPECT_TRUE(exit.out.ends_with("\n"));
    }
}

TEST(CommandLine, VersionOnStdoutWithStatusZero) {
    for (std::string_view flag : {"-V", "--version"}) {
        // The program is invoked under another name on purpose: the version line keeps the fixed
        // name, while the usage line follows the invoked file.
        const CliExit exit = exit_of(parse({flag}, "/usr/bin/renamed"));
        EXPECT_EQ(exit.status, 0) << flag;
        EXPECT_EQ(exit.out, "quellmarsh-wsbridge 0.1.0\n") << flag;
        EXPECT_EQ(exit.err, "") << flag;
    }
}

// `listen` and `offset` are the values expected after parsing, so a case that leaves an option out
// expects its default there.
struct AcceptedCase {
    std::vector<std::string_view> args;
    std::string listen;
    std::int32_t offset;
};

TEST(CommandLine, AcceptedCommandLines) {
    // The value starts after the first equals sign, so --listen=a=b gives a=b. An offset may have
    // a plus sign or leading zeros, and both ends of the 32-bit range are covered. The lowest is
    // spelled -2147483647 - 1 because 2147483648 alone does not fit an int. A closing -- with
    // nothing after it is accepted.
    const AcceptedCase cases[] = {
        {{}, "0.0.0.0:8080", 1},
        {{"--listen", "127.0.0.1:9000"}, "127.0.0.1:9000", 1},
        {{"--listen=127.0.0.1:9000"}, "127.0.0.1:9000", 1},
        {{"--listen=a=b"}, "a=b", 1},
        // The parser takes the text as typed; Config::from_cli judges it.
        {{"--listen", "localhost:8080"}, "localhost:8080", 1},
        {{"--listen="}, "", 1},
        {{"--listen", ""}, "", 1},
        {{"--default-world-port-offset=-1"}, "0.0.0.0:8080", -1},
        {{"--default-world-port-offset", "+5"}, "0.0.0.0:8080", 5},
        {{"--default-world-port-offset", "0"}, "0.0.0.0:8080", 0},
        {{"--default-world-port-offset", "2147483647"}, "0.0.0.0:8080", 2147483647},
        {{"--default-world-port-offset=-2147483648"}, "0.0.0.0:8080", -2147483647 - 1},
        {{"--default-world-port-offset=007"}, "0.0.0.0:8080", 7},
        {{"--default-world-port-offset=-3", "--listen", "[::]:1", "--"}, "[::]:1", -3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args));
        const auto result = parse(c.args);
        const Cli* cli = std::get_if<Cli>(&result);
        // If the pointer is null the result holds a CliExit, so the parser's own error text can be
        // shown.
        ASSERT_NE(cli, nullptr) << exit_of(result).err;
        EXPECT_EQ(cli->listen, c.listen);
        EXPECT_EQ(cli->default_world_port_offset, c.offset);
    }
}

struct RejectedCase {
    std::vector<std::string_view> args;
    std::string message;  // the "error: " line without its label
};

TEST(CommandLine, ErrorsGoToStderrWithStatusTwo) {
    // Text starting with a dash is not taken as a separate value, which is why --listen --version
    // lacks a value and an offset of -1 must be joined with an equals sign. Repeating a
    // single-valued option is an error even when both values are equal. After --, the text --help
    // is a stray argument. The byte sequences cover a lone 0xff, an overlong encoding and an
    // encoded surrogate. 17179869184G is 2^34 times 2^30, exactly one more than 64 bits hold,
    // while 99999999999999999999X shows that bad syntax is reported before overflow.
    const RejectedCase cases[] = {
        {{"--bogus"}, "unexpected argument '--bogus' found"},
        {{"--bogus=1"}, "unexpected argument '--bogus=1' found"},
        {{"-x"}, "unexpected argument '-x' found"},
        {{"--help=yes"}, "unexpected argument '--help=yes' found"},
        {{"stray"}, "unexpected argument 'stray' found"},
        {{"-"}, "unexpected argument '-' found"},
        {{"--", "--help"}, "unexpected argument '--help' found"},
        {{"--listen"}, "a value is required for '--listen <LISTEN>' but none was supplied"},
        {{"--listen", "--default-world-port-offset=2"},
         "a value is required for '--listen <LISTEN>' but none was supplied"},
        {{"--default-world-port-offset", "-1"},
         fmt::format("a value is required for {} but none was supplied", OFFSET)},
        {{"--listen", "1.2.3.4:1", "--listen=1.2.3.4:1"},
         "the argument '--listen <LISTEN>' cannot be used multiple times"},
        {{"--default-world-port-offset=1", "--default-world-port-offset", "2"},
         fmt::format("the argument {} cannot be used multiple times", OFFSET)},
        {{"\xff"}, "invalid UTF-8 was detected in one or more arguments"},
        {{"--listen", "1.2.3.4:\xc0\xaf"}, "invalid UTF-8 was detected in one or more arguments"},
        {{"--listen=\xed\xa0\x80"}, "invalid UTF-8 was detected in one or more arguments"},
        {{"--allow-target", "10.0.0.0/33"},
         "invalid value '10.0.0.0/33' for '--allow-target <TARGET>': invalid prefix length (0 to 32)"},
        {{"--allow-target=10.0.0.1", "--allow-target", "example.com"},
         "invalid value 'example.com' for '--allow-target <TARGET>': invalid IPv4 address"},
        {{"--allow-target=[::1]:9000-80"},
         "invalid value '[::1]:9000-80' for '--allow-target <TARGET>': port range ends before it starts"},
        {{"--allow-target"}, "a value is required for '--allow-target <TARGET>' but none was supplied"},
        {{"--allow-origin", "game.example.com"},
         "invalid value 'game.example.com' for '--allow-origin <ORIGIN>': expected scheme://host[:port]"},
        {{"--allow-origin", "https://game.example.com/"},
         "invalid value 'https://game.example.com/' for '--allow-origin <ORIGIN>': an origin has no path"},
        {{"--metrics-listen=127.0.0.1:9100", "--metrics-listen=127.0.0.1:9101"},
         "the argument '--metrics-listen <METRICS_LISTEN>' cannot be used multiple times"},
        {{"--max-buffered-input", "12X"},
         "invalid value '12X' for '--max-buffered-input <BYTES>': expected a number of bytes, optionally followed "
         "by K, M or G"},
        {{"--max-buffered-input=M"},
         "invalid value 'M' for '--max-buffered-input <BYTES>': expected a number of bytes, optionally followed "
         "by K, M or G"},
        {{"--max-buffered-input", "1.5G"},
         "invalid value '1.5G' for '--max-buffered-input <BYTES>': expected a number of bytes, optionally followed "
         "by K, M or G"},
        {{"--max-buffered-input", "0"},
         "invalid value '0' for '--max-buffered-input <BYTES>': the budget must be at least one byte"},
        {{"--max-buffered-input", "17179869184G"},
         "invalid value '17179869184G' for '--max-buffered-input <BYTES>': number too large to fit in target type"},
        {{"--max-buffered-input", "99999999999999999999"},
         "invalid value '99999999999999999999' for '--max-buffered-input <BYTES>': number too large to fit in "
         "target type"},
        {{"--max-buffered-input", "18446744073709551616"},
         "invalid value '18446744073709551616' for '--max-buffered-input <BYTES>': number too large to fit in "
         "target type"},
        {{"--max-buffered-input", "99999999999999999999X"},
         "invalid value '99999999999999999999X' for '--max-buffered-input <BYTES>': expected a number of bytes, "
         "optionally followed by K, M or G"},
        {{"--max-buffered-input", "+5"},
         "invalid value '+5' for '--max-buffered-input <BYTES>': expected a number of bytes, optionally followed "
         "by K, M or G"},
        {{"--max-buffered-input=1", "--max-buffered-input=2"},
         "the argument '--max-buffered-input <BYTES>' cannot be used multiple times"},
        // Left to right: the first problem decides.
        {{"--bogus", "--help"}, "unexpected argument '--bogus' found"},
        {{"--listen", "--version"}, "a value is required for '--listen <LISTEN>' but none was supplied"},
        {{"--bogus", "\xff"}, "unexpected argument '--bogus' found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args));
        // parse() leaves both colour flags off here, so the texts below can be compared without
        // escapes.
        const CliExit exit = exit_of(parse(c.args));
        EXPECT_EQ(exit.status, 2);
        EXPECT_EQ(exit.out, "");
        // Tip lines may sit between the message and the blank line.
        EXPECT_TRUE(exit.err.starts_with("error: " + c.message + "\n")) << exit.err;
        // ERROR_TAIL begins with a newline, which after the message's own newline forms the blank
        // line.
        EXPECT_TRUE(exit.err.ends_with(ERROR_TAIL)) << exit.err;
    }
}

// The table above checks only the start and the end of a report. This compares the whole text for
// an error without a tip, so a stray extra line would show.
TEST(CommandLine, ErrorReportIsExactlyMessageBlankLineUsageAndHint) {
    EXPECT_EQ(exit_of(parse({"stray"})).err,
              "error: unexpected argument 'stray' found\n"
              "\n"
              "Usage: quellmarsh-wsbridge [OPTIONS]\n"
              "\n"
              "For more information, try '--help'.\n");
}

TEST(CommandLine, NegativeOffsetAsSeparateArgumentPointsAtAWorkingForm) {
    const std::string err = exit_of(parse({"--default-world-port-offset", "-1"})).err;
    const std::string suggestion = "--default-world-port-offset=-1";
    // The quotes are part of the search, so the suggestion must stand in the message as a complete
    // argument that can be copied.
    ASSERT_NE(err.find("'" + suggestion + "'"), std::string::npos) << err;
    // Feeds the suggested form back to the parser, so the advice cannot drift from what is
    // accepted. The string is a named variable because parse() takes views, which need the text to
    // stay alive.
    const auto again = parse({suggestion});
    ASSERT_TRUE(std::holds_alternative<Cli>(again));
    EXPECT_EQ(std::get<Cli>(again).default_world_port_offset, -1);
}

TEST(CommandLine, FirstOfHelpOrVersionWins) {
    // Parsing stops at --help, so the unknown option behind it is never reported. The opposite
    // order is among the rejected cases.
    EXPECT_EQ(exit_of(parse({"--help", "--bogus"})).status, 0);
    // A valid option in front does not matter; of -V and -h the first one decides.
    EXPECT_EQ(exit_of(parse({"--listen=1.2.3.4:5", "-V", "-h"})).out, "quellmarsh-wsbridge 0.1.0\n");
    // Short flags joined in one argument are read from left to right, so this is help and not the
    // version.
    EXPECT_TRUE(exit_of(parse({"-hV"})).out.starts_with(ABOUT));
}

TEST(CommandLine, UsageLineNamesTheInvokedFile) {
    // Only the last part of the path is used: /opt/qm/bin/qm-bridge is shown as qm-bridge.
    EXPECT_NE(exit_of(parse({"--help"}, "/opt/qm/bin/qm-bridge")).out.find("\nUsage: qm-bridge [OPTIONS]\n"),
              std::string::npos);
    // The tail is written out here because ERROR_TAIL holds the default program name.
    EXPECT_TRUE(exit_of(parse({"--bogus"}, "./relay")).err.ends_with(
        "\nUsage: relay [OPTIONS]\n\nFor more information, try '--help'.\n"));
}

TEST(CommandLine, ColourFollowsTheFlagOfTheStreamWritten) {
    const std::vector<std::string_view> help = {"--help"};
    // An offset of x is not a number, which gives an error to look at on the error stream.
    const std::vector<std::string_view> error = {"--default-world-port-offset", "x"};

    // Help goes to stdout: only the stdout flag matters.
    const std::string help_plain = exit_of(parse(help, "qm", false, true)).out;
    // The last two arguments of parse() are the flags for standard output and standard error. They
    // are set opposite to each other in every pair, so a parser that read the wrong one would fail
    // both checks.
    const std::string help_colour = exit_of(parse(help, "qm", true, false)).out;
    EXPECT_EQ(help_plain.find('\x1b'), std::string::npos);
    EXPECT_NE(help_colour.find("\x1b["), std::string::npos);
    // With the escapes removed, the coloured text must equal the plain one: colour may add styling
    // but not change wording or spacing.
    EXPECT_EQ(strip_escapes(help_colour), help_plain);

    // Errors go to stderr: only the stderr flag matters.
    const std::string error_plain = exit_of(parse(error, "qm", true, false)).err;
    const std::string error_colour = exit_of(parse(error, "qm", false, true)).err;
    EXPECT_EQ(error_plain.find('\x1b'), std::string::npos);
    // Styling starts with the very first character, so the error label itself is coloured.
    EXPECT_TRUE(error_colour.starts_with("\x1b[")) << error_colour;
    EXPECT_EQ(strip_escapes(error_colour), error_plain);

    // Version text is never styled.
    EXPECT_EQ(exit_of(parse({"-V"}, "qm", true, true)).out, "quellmarsh-wsbridge 0.1.0\n");
}

// `canonical` is what to_string() must give back, which can differ from the `text` that was
// parsed.
struct AddressCase {
    std::string_view text;
    bool is_v6;
    std::uint16_t port;
    std::string_view canonical;
};

TEST(SocketAddress, ParsesLiteralAddresses) {
    // A port may have any number of leading zeros, since its value decides: 0000000000000000000080
    // is 80. IPv6 text comes back in lower case with the zeros shortened, so 2001:DB8:0:0::7
    // becomes 2001:db8::7. A mapped IPv4 address stays IPv6 and keeps its dotted ending. Zones are
    // numbers up to 4294967295, the largest 32-bit value, and lose their leading zeros.
    const AddressCase cases[] = {
        {"0.0.0.0:8080", false, 8080, "0.0.0.0:8080"},
        {"127.0.0.1:0", false, 0, "127.0.0.1:0"},
        {"255.255.255.255:65535", false, 65535, "255.255.255.255:65535"},
        {"10.0.0.1:00080", false, 80, "10.0.0.1:80"},
        {"10.0.0.1:0000000000000000000080", false, 80, "10.0.0.1:80"},
        {"[::]:9000", true, 9000, "[::]:9000"},
        {"[::1]:443", true, 443, "[::1]:443"},
        {"[2001:DB8:0:0::7]:1", true, 1, "[2001:db8::7]:1"},
        {"[::ffff:203.0.113.7]:51234", true, 51234, "[::ffff:203.0.113.7]:51234"},
        {"[fe80::1%2]:80", true, 80, "[fe80::1%2]:80"},
        {"[fe80::1%4294967295]:80", true, 80, "[fe80::1%4294967295]:80"},
        {"[fe80::1%0007]:80", true, 80, "[fe80::1%7]:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto addr = SocketAddress::parse(c.text);
        ASSERT_TRUE(addr.ok()) << addr.error().one_line();
        EXPECT_EQ(addr->is_v6, c.is_v6);
        EXPECT_EQ(addr->port, c.port);
        EXPECT_EQ(addr->to_string(), c.canonical);
    }
    const auto v4 = SocketAddress::parse("127.0.0.1:0");
    ASSERT_TRUE(v4.ok());
    // An IPv4 address fills `bytes` from index 0 in the order it is written, so 127 comes first
    // and the final 1 is at index 3.
    EXPECT_EQ(v4->bytes[0], 127);
    EXPECT_EQ(v4->bytes[3], 1);
}

TEST(SocketAddress, RejectsAnythingButAStrictLiteral) {
    using namespace std::literals;
    const std::string_view rejected[] = {
             "localhost:8080", "8080", "", ":8080", "0.0.0.0", "0.0.0.0:", " 0.0.0.0:8080", "0.0.0.0:8080 ",
             "0.0.0.0:65536", "0.0.0.0:99999999999", "0.0.0.0:-1", "0.0.0.0:+80", "0.0.0.0:8o", "1.2.3:80",
             "1.2.3.4.5:80", "256.0.0.1:80", "01.2.3.4:80", "::1:80", "[::1]", "[::1]80", "[::1]:", "[::1:80",
             "[1.2.3.4]:80", "[::1%]:80", "[::1%eth0]:80", "[::1%4294967296]:80", "[::1%+1]:80", "[:::1]:80",
             "1.2.3.4:80:80",
             "1.2.3.4\0:80"sv, "[::1\0x]:80"sv};
    for (std::string_view text : rejected) {
        // Prints the text quoted and escaped, so that spaces at the ends and NUL bytes can be seen
        // in a failure.
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        const auto addr = SocketAddress::parse(text);
        ASSERT_FALSE(addr.ok()) << addr->to_string();
        // Every refusal gives this one message, whichever part of the address is wrong.
        EXPECT_EQ(addr.error().messages(), std::vector<std::string>{"invalid socket address syntax"});
    }
}

// The policy options repeat; every value is kept, in order, and judged as
// it is read.
TEST(CommandLine, PolicyOptionsRepeatAndMetricsListenIsKeptAsTyped) {
    // Both spellings, with a space and with an equals sign, are mixed, and the two lists are
    // interleaved. Each option must therefore collect its own values in order.
    const auto result = parse({"--allow-target", "10.0.0.0/8:9000-9010", "--allow-origin=https://a.example",
                               "--allow-target=[::1]:9000", "--allow-origin", "http://B.example:8000",
                               "--metrics-listen", "127.0.0.1:9100"});
    const Cli* cli = std::get_if<Cli>(&result);
    ASSERT_NE(cli, nullptr) << exit_of(result).err;
    ASSERT_EQ(cli->allow_targets.size(), 2u);
    EXPECT_EQ(cli->allow_targets[0], *TargetRule::parse("10.0.0.0/8:9000-9010"));
    EXPECT_EQ(cli->allow_targets[1], *TargetRule::parse("[::1]:9000"));
    ASSERT_EQ(cli->allow_origins.size(), 2u);
    // An origin without a port gets its scheme's default, 443 for https. In the second one the
    // host is put in lower case, so B.example is stored as b.example, and the explicit port 8000
    // is kept.
    EXPECT_EQ(cli->allow_origins[0], (Origin{"https", "a.example", 443}));
    EXPECT_EQ(cli->allow_origins[1], (Origin{"http", "b.example", 8000}));
    EXPECT_EQ(cli->metrics_listen, "127.0.0.1:9100");

    // The metrics address has been carried as text until here; this step parses it into a
    // SocketAddress.
    const auto config = Config::from_cli(*cli);
    ASSERT_TRUE(config.ok()) << config.error().one_line();
    EXPECT_TRUE(config->connection.destinations.restricts());
    EXPECT_TRUE(config->connection.origins.restricts());
    EXPECT_EQ(config->metrics_listen, SocketAddress::parse("127.0.0.1:9100").value());

    // A default Cli has no rules and no metrics address: neither list restricts anything, and the
    // metrics setting stays empty.
    const auto plain = Config::from_cli(Cli{});
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->connection.destinations.restricts());
    EXPECT_FALSE(plain->connection.origins.restricts());
    EXPECT_FALSE(plain->metrics_listen);
}

TEST(CommandLine, MemoryBudgetTakesPowersOf1024) {
    // 512K is 512 times 1024, or 524288 bytes, and the suffix may be in lower case. The last two
    // cases are upper limits: 17179869183G is the largest whole number of G that fits in 64 bits,
    // and 18446744073709551615 is the largest 64-bit value itself. One more of either is among the
    // rejected cases.
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"1", 1}, {"1048576", 1048576}, {"512K", 512ull << 10}, {"512k", 512ull << 10},
        {"32M", 32ull << 20}, {"2G", 2ull << 30}, {"16777216G", 16777216ull << 30},
        {"17179869183G", 17179869183ull << 30}, {"18446744073709551615", 18446744073709551615ull},
    };
    for (const auto& [text, bytes] : cases) {
        const auto result = parse({"--max-buffered-input", text});
        const Cli* cli = std::get_if<Cli>(&result);
        ASSERT_NE(cli, nullptr) << exit_of(result).err;
        // The parser does the scaling, so the Cli already holds bytes and Config must pass the
        // number on unchanged.
        EXPECT_EQ(cli->max_buffered_input, bytes) << text;
        EXPECT_EQ(Config::from_cli(*cli)->max_buffered_input, bytes) << text;
    }
    // Without the option, a share of what the machine or the cgroup allows.
    const auto defaults = Config::from_cli(Cli{});
    ASSERT_TRUE(defaults.ok());
    // The exact default depends on the machine, so only a lower bound of 16 MiB is checked. At the
    // quarter of available memory that the help text names, this needs more than 64 MiB to be
    // available where the test runs.
    EXPECT_GT(defaults->max_buffered_input, 16u << 20);
}

// Each option given a value no other has: each lands in its own setting,
// so that two settings of one type cannot trade places.
TEST(ConfigFromCli, EveryOptionReachesItsOwnSetting) {
    // The plain numbers run from 11 to 22, apart from the offset of 3, and the three listen ports
    // differ as well. An option added here needs a value not yet used, or a mix-up with another
    // setting could pass unnoticed.
    const auto result =
        parse({"--listen=127.0.0.1:9001", "--tls-cert=cert.pem", "--tls-key=key.pem",
               "--default-world-port-offset=3", "--shutdown-grace=11", "--drain-delay=12", "--close-spread=13",
               "--allow-target=10.0.0.0/8:9000", "--allow-origin=https://a.example", "--metrics-listen=127.0.0.1:9102",
               "--max-buffered-input=14K", "--handshake-timeout=15", "--ping-interval=16", "--idle-timeout=17",
               "--resume-window=22", "--max-connections=18", "--max-connections-per-ip=19", "--proxy-protocol",
               "--trusted-proxy=192.0.2.0/24", "--busy-poll=20", "--workers=21",
               "--webtransport-listen=127.0.0.1:9103", "--webtransport-self-signed"});
    const Cli* cli = std::get_if<Cli>(&result);
    ASSERT_NE(cli, nullptr) << exit_of(result).err;
    const auto config = Config::from_cli(*cli);
    ASSERT_TRUE(config.ok()) << config.error().one_line();

    EXPECT_EQ(config->listen.to_string(), "127.0.0.1:9001");
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(config->tls);
    EXPECT_EQ(config->tls->certificate, "cert.pem");
    EXPECT_EQ(config->tls->key, "key.pem");
    EXPECT_EQ(config->metrics_listen->to_string(), "127.0.0.1:9102");
    // 14K is 14 times 1024, so 14336 bytes.
    EXPECT_EQ(config->max_buffered_input, 14u << 10);
    EXPECT_EQ(config->shutdown_grace, std::chrono::seconds(11));
    EXPECT_EQ(config->drain_delay, std::chrono::seconds(12));
    EXPECT_EQ(config->close_spread, std::chrono::seconds(13));
    EXPECT_EQ(config->max_connections, 18u);
    EXPECT_EQ(config->max_connections_per_ip, 19u);
    // Microseconds, unlike the timeouts and delays around it, which are in seconds.
    EXPECT_EQ(config->busy_poll, std::chrono::microseconds(20));
    EXPECT_EQ(config->workers, 21u);
    ASSERT_TRUE(config->webtransport_listen);
    EXPECT_EQ(config->webtransport_listen->to_string(), "127.0.0.1:9103");
    EXPECT_TRUE(config->webtransport_self_signed);

    // The settings that govern a single connection are grouped in this nested policy; those
    // checked above belong to the Config itself.
    const ConnectionPolicy& policy = config->connection;
    EXPECT_EQ(policy.default_world_port_offset, 3);
    EXPECT_TRUE(policy.destinations.restricts());
    EXPECT_TRUE(policy.origins.restricts());
    EXPECT_EQ(policy.handshake_timeout, std::chrono::seconds(15));
    EXPECT_EQ(policy.ping_interval, std::chrono::seconds(16));
    EXPECT_EQ(policy.idle_timeout, std::chrono::seconds(17));
    EXPECT_EQ(policy.resume_window, std::chrono::seconds(22));
    EXPECT_TRUE(policy.proxy_protocol);
    EXPECT_TRUE(policy.trusted_proxies.contains(*SocketAddress::parse("192.0.2.7:1")));
    EXPECT_FALSE(policy.trusted_proxies.contains(*SocketAddress::parse("10.0.0.1:1")));
}

TEST(ConfigFromCli, BadMetricsListenValueIsReportedAsTyped) {
    Cli cli;
    // The field is set directly, without the parser, since the parser keeps this text as typed and
    // only from_cli() refuses it.
    cli.metrics_listen = "localhost:9100";
    const auto config = Config::from_cli(cli);
    ASSERT_FALSE(config.ok());
    // The messages run from the outermost to the cause: first the option with the text as typed,
    // then the address parser's own complaint.
    EXPECT_EQ(config.error().messages(),
              (std::vector<std::string>{"invalid --metrics-listen value: localhost:9100", "invalid socket address syntax"}));
}

TEST(ConfigFromCli, KeepsAddressAndOffset) {
    // Fields not named in the initialiser keep their defaults, so only the address and the offset
    // differ from a plain Cli.
    const auto config = Config::from_cli(Cli{.listen = "[::]:9000", .default_world_port_offset = -7});
    ASSERT_TRUE(config.ok()) << config.error().one_line();
    EXPECT_EQ(config->listen, *SocketAddress::parse("[::]:9000"));
    EXPECT_EQ(config->connection.default_world_port_offset, -7);

    // The defaults must be valid as they stand: starting without options gives this address and
    // offset.
    const auto defaults = Config::from_cli(Cli{});
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(defaults->listen.to_string(), "0.0.0.0:8080");
    EXPECT_EQ(defaults->connection.default_world_port_offset, 1);
}

TEST(ConfigFromCli, BadListenValueIsReportedAsTyped) {
    const auto config = Config::from_cli(Cli{.listen = "localhost:8080", .default_world_port_offset = 1});
    ASSERT_FALSE(config.ok());
    // report() is the printed form of the same chain: the first message follows the Error label,
    // and the cause is indented under its own heading.
    EXPECT_EQ(config.error().report(),
              "Error: invalid --listen value: localhost:8080\n\nCaused by:\n    invalid socket address syntax\n");

    // The typed text goes into the message untrimmed. An empty value leaves the message ending in
    // a colon and a space, and the leading blank of the last one is kept.
    for (std::string_view listen : {"8080", "", " 0.0.0.0:8080"}) {
        const auto bad = Config::from_cli(Cli{.listen = std::string(listen), .default_world_port_offset = 1});
        ASSERT_FALSE(bad.ok()) << listen;
        EXPECT_EQ(bad.error().messages(),
                  (std::vector<std::string>{fmt::format("invalid --listen value: {}", listen),
                                            "invalid socket address syntax"}));
    }
}

}  // namespace
}  // namespace qm
