// --webtransport-listen and --webtransport-self-signed: WebTransport needs a
// certificate, from the TLS files or made by the bridge, and the self-signed
// one is for WebTransport alone.
#include "command_line_args.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

// Both names carry the quotes and, for the listener, the placeholder that the usage errors print,
// so the messages below can be put together from them.
constexpr std::string_view LISTEN = "'--webtransport-listen <WEBTRANSPORT_LISTEN>'";
constexpr std::string_view SELF_SIGNED = "'--webtransport-self-signed'";

TEST(WebTransportOptions, AcceptedCombinationsReachConfig) {
    // listen is nullopt where no WebTransport listener is expected. self_signed and tls are
    // independent columns: both are true when the files and the flag are given together, and the
    // order of the options makes no difference.
    const struct {
        std::vector<std::string_view> args;
        std::optional<std::string> listen;
        bool self_signed;
        bool tls;
    } cases[] = {
        {{}, std::nullopt, false, false},
        {{"--tls-cert=c.pem", "--tls-key=k.pem"}, std::nullopt, false, true},
        {{"--webtransport-listen", "127.0.0.1:4433", "--tls-cert=c.pem", "--tls-key=k.pem"}, "127.0.0.1:4433",
         false, true},
        {{"--webtransport-listen=[::]:443", "--webtransport-self-signed"}, "[::]:443", true, false},
        // wss keeps the files, WebTransport takes the self-signed certificate.
        {{"--webtransport-self-signed", "--tls-key=k.pem", "--webtransport-listen=0.0.0.0:4433", "--tls-cert=c.pem"},
         "0.0.0.0:4433", true, true},
        // The same port as the WebSocket listener: TCP and UDP do not meet.
        {{"--listen=127.0.0.1:8443", "--webtransport-listen=127.0.0.1:8443", "--webtransport-self-signed"},
         "127.0.0.1:8443", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const auto result = parse(c.args);
        const Cli* cli = std::get_if<Cli>(&result);
        ASSERT_NE(cli, nullptr) << std::get<CliExit>(result).err;
        const auto config = Config::from_cli(*cli);
        ASSERT_TRUE(config) << config.error().one_line();
        // The configured address is rendered back to text and compared with what was typed, so
        // [::]:443 has to keep its brackets. An unset listener becomes nullopt, which compares
        // equal to the empty column.
        EXPECT_EQ(config->webtransport_listen ? std::optional(config->webtransport_listen->to_string()) : std::nullopt,
                  c.listen);
        EXPECT_EQ(config->webtransport_self_signed, c.self_signed);
        // Only the presence of the TLS settings is compared here, not the file names in them.
        EXPECT_EQ(config->tls.has_value(), c.tls);
    }
}

TEST(WebTransportOptions, CombinationsWithoutACertificateAreCommandLineErrors) {
    // The two options need each other in different ways: the listener accepts either source of a
    // certificate, while the self-signed flag insists on the listener. A complete pair of TLS
    // files does not stand in for the listener, as the third row shows.
    const std::string needs_certificate =
        fmt::format("the argument {} requires '--tls-cert <FILE>' and '--tls-key <FILE>', or {}", LISTEN, SELF_SIGNED);
    const std::string needs_listen = fmt::format("the argument {} requires {}", SELF_SIGNED, LISTEN);
    // The flag takes no value, so in the last row the whole word, =yes included, is reported as an
    // unexpected argument.
    const struct {
        std::vector<std::string_view> args;
        std::string message;
    } cases[] = {
        {{"--webtransport-listen=127.0.0.1:4433"}, needs_certificate},
        {{"--webtransport-self-signed"}, needs_listen},
        {{"--webtransport-self-signed", "--tls-cert=c.pem", "--tls-key=k.pem"}, needs_listen},
        // The pair's own error comes first: it names the file that is missing.
        {{"--webtransport-listen=127.0.0.1:4433", "--tls-cert=c.pem"},
         "the argument '--tls-cert <FILE>' requires '--tls-key <FILE>'"},
        {{"--webtransport-listen"},
         fmt::format("a value is required for {} but none was supplied", LISTEN)},
        {{"--webtransport-self-signed", "--webtransport-self-signed", "--webtransport-listen=127.0.0.1:1"},
         fmt::format("the argument {} cannot be used multiple times", SELF_SIGNED)},
        {{"--webtransport-self-signed=yes"}, "unexpected argument '--webtransport-self-signed=yes' found"},
    };
    for (const auto& c : cases) expect_usage_error(c.args, c.message);
}

TEST(WebTransportOptions, BadListenValueIsReportedAsTyped) {
    // Each value breaks the address syntax in its own way: a host name in place of an address, a
    // port alone, and an address without a port.
    for (std::string_view listen : {"localhost:4433", "4433", "127.0.0.1"}) {
        // The Cli is filled by hand, so this exercises Config::from_cli without the command line
        // parser in front of it.
        Cli cli;
        cli.webtransport_listen = std::string(listen);
        // With a certificate source chosen, the address is the one thing wrong with this Cli.
        cli.webtransport_self_signed = true;
        const auto config = Config::from_cli(cli);
        ASSERT_FALSE(config.ok()) << listen;
        // The messages run from the outside in: first the option with the text as typed, then the
        // cause.
        EXPECT_EQ(config.error().messages(),
                  (std::vector<std::string>{fmt::format("invalid --webtransport-listen value: {}", listen),
                                            "invalid socket address syntax"}));
    }
}

}  // namespace
}  // namespace qm
