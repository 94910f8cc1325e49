// wss:// straight to the bridge: clients that fail TLS, certificate files
// that do not load, the reload on SIGHUP while connections relay, and the
// close_notify behind the close of a graceful stop.
#include "raw_client.hpp"
#include "test_certificate.hpp"
#include "tool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <random>
#include <regex>
#include <thread>

namespace e2e {
namespace {

using deploy::make_test_certificate;
using deploy::shared_test_certificate;
using deploy::tls_args;

// The TLS options, then the test's own, are added behind whatever args a default Bridge::Options
// holds; nothing is replaced.
Bridge::Options serving_tls(std::vector<std::string> extra = {}) {
    Bridge::Options options;
    const auto tls = tls_args(shared_test_certificate());
    options.args.insert(options.args.end(), tls.begin(), tls.end());
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    return options;
}

// A ClientHello of the given record and client versions, cut down to what
// a server reads before it refuses the version.
std::string client_hello(char record_minor, char hello_minor) {
    // Braces make a string of the listed bytes; with parentheses it would be three copies of
    // hello_minor. The null bytes below are listed the same way, since a "\x00" literal would end
    // at once.
    std::string body{'\x03', hello_minor};
    body += std::string(32, '\x2a');                 // random
    body += std::string{'\x00'};                     // no session id
    body += std::string{'\x00', '\x02', '\x00', '\x2f'};  // one cipher suite
    body += std::string{'\x01', '\x00'};             // no compression
    // The body is 2 + 32 + 1 + 4 + 2 = 41 bytes. The handshake header is the type, 1, and a
    // three-byte length whose top byte is fixed at zero, which makes 45 bytes in all.
    std::string handshake{'\x01', '\x00', static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
    handshake += body;
    // The record header is type 0x16, the version and a two-byte length, here 45, so the whole
    // message is 50 bytes long.
    std::string record{'\x16', '\x03', record_minor, static_cast<char>(handshake.size() >> 8),
                       static_cast<char>(handshake.size())};
    return record + handshake;
}

std::string random_bytes(std::size_t count) {
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += static_cast<char>(random() & 0xff);
    return out;
}

// Whatever a client does wrong before TLS is up, it gets its closing line
// and nothing else is touched: the next client is served.
TEST(TlsFaults, AClientThatFailsTheHandshakeEndsAloneWithItsReason) {
    constexpr int HANDSHAKE_TIMEOUT = 1;
    UdpServer server;
    server.start_echo();
    auto options = serving_tls({"--handshake-timeout", std::to_string(HANDSHAKE_TIMEOUT), "--metrics-listen",
                                "127.0.0.1:0"});
    // The closing line of a client that sent nothing is a debug line.
    options.env = {{"QUELLMARSH_LOG", "debug"}};
    Bridge bridge(options);
    const auto metrics_port = bridge.metrics_port();
    ASSERT_NE(metrics_port, 0);

    const struct {
        std::string name, bytes;
        bool ends_stream;    // the client closes its side after sending
        std::string reason;  // empty: any reason the library gives
    } cases[] = {
        {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, "http request"},
        {"plain WebSocket upgrade", upgrade_request(), false, "http request"},
        {"SSLv3 ClientHello", client_hello('\x00', '\x00'), false, "version too low"},
        {"TLS 1.0 ClientHello", client_hello('\x01', '\x01'), false, "unsupported protocol"},
        {"random bytes", random_bytes(300), false, ""},
        {"stops mid-handshake", client_hello('\x01', '\x03').substr(0, 20), false,
         "timed out after " + std::to_string(HANDSHAKE_TIMEOUT) + " s"},
        {"leaves mid-handshake", client_hello('\x01', '\x03').substr(0, 20), true, "end of stream"},
        {"leaves before a byte", "", true, "end of stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_tcp(bridge.port());
        const auto peer = local_peer(fd);
        if (!c.bytes.empty()) {
            ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
        }
        if (c.ends_stream) ::shutdown(fd, SHUT_WR);
        // Any bytes are the library's alert: no HTTP or WebSocket answer.
        const auto answer = read_to_end(fd);
        ::close(fd);
        ASSERT_TRUE(answer) << "the bridge did not end the connection";
        if (!answer->empty()) {
            EXPECT_EQ((*answer)[0], '\x15') << "not a TLS alert";
        }

        const std::string prefix = peer + " connection ended: " + peer + " tls handshake: ";
        const auto line = bridge.wait_for_line(peer + " connection ended");
        ASSERT_TRUE(line);
        ASSERT_NE(line->find(prefix), std::string::npos) << *line;
        const auto reason = line->substr(line->find(prefix) + prefix.size());
        if (c.reason.empty())
            EXPECT_FALSE(reason.empty());
        else
            EXPECT_EQ(reason, c.reason);
    }

    const auto metrics = scrape_metrics(metrics_port);
    // The client that left before a byte is a port check's, not a failure.
    EXPECT_EQ(metrics.at("quellmarsh_handshake_failures_total{stage=\"tls\"}"), std::size(cases) - 1);
    EXPECT_EQ(metrics.at("quellmarsh_connections_closed_before_request_total"), 1);
    EXPECT_EQ(metrics.at("quellmarsh_handshake_failures_total{stage=\"upgrade\"}"), 0);
    EXPECT_EQ(metrics.at("quellmarsh_timeouts_total{phase=\"handshake\"}"), 1);

    RawClient client(bridge.port(), RawClient::Approach{.tls = true});
    ASSERT_NE(client.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
    client.send(masked(0x82, frame_of(server.login_port(), "after the faults")));
    const auto echo = client.next_frame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, frame_of(server.login_port(), "after the faults"));
}

// One over its limit costs no handshake: it is refused before TLS, unanswered.
TEST(TlsFaults, AClientOverItsAddressLimitGetsNoHandshake) {
    UdpServer server;
    Bridge bridge(serving_tls({"--max-connections-per-ip", "1"}));
    RawClient held(bridge.port(), RawClient::Approach{.tls = true});
    ASSERT_NE(held.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);

    const int fd = connect_tcp(bridge.port());
    const auto peer = local_peer(fd);
    const auto hello_bytes = client_hello('\x01', '\x03');
    // A complete hello is sent, so that a bridge which did begin the handshake would have
    // something to answer.
    ASSERT_EQ(::send(fd, hello_bytes.data(), hello_bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello_bytes.size()));
    // Its unread hello may turn the close into a reset: only the bytes count.
    EXPECT_EQ(bytes_until_end(fd), 0u) << "the refused client was answered";
    ::close(fd);
    const auto line = bridge.wait_for_line(peer + " connection ");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->ends_with(peer + " connection ended: too many connections from 127.0.0.1 (limit 1)")) << *line;
}

TEST(TlsStartup, FilesThatDoNotLoadStopTheStartWithTheirReason) {
    ScratchDir dir;
    const auto good = make_test_certificate(dir.path());
    ScratchDir other_dir;
    // A second, unrelated key pair: its key loads without trouble but does not belong to the first
    // certificate, which only the comparison of the two can show.
    const auto other = make_test_certificate(other_dir.path());
    const auto missing = dir.path() + "/missing.pem";
    const auto not_pem = dir.path() + "/not.pem";
    deploy::write_file(not_pem, "this is not PEM\n");

    // Files that cannot be used give status 1 and a report with its cause. One option without its
    // partner is a fault of the command line and gives status 2 with the usage text.
    const struct {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string error;  // the report's first line, then the library's reason below it
    } cases[] = {
        {"missing certificate", {"--tls-cert", missing, "--tls-key", good.privkey}, 1,
         "Error: cannot load TLS certificate " + missing + "\n\nCaused by:\n    No such file or directory\n"},
        {"missing key", {"--tls-cert", good.fullchain, "--tls-key", missing}, 1,
         "Error: cannot load TLS key " + missing + "\n\nCaused by:\n    No such file or directory\n"},
        {"certificate not PEM", {"--tls-cert", not_pem, "--tls-key", good.privkey}, 1,
         "Error: cannot load TLS certificate " + not_pem + "\n\nCaused by:\n    no start line\n"},
        {"key of another certificate", {"--tls-cert", good.fullchain, "--tls-key", other.privkey}, 1,
         "Error: TLS key does not match the certificate\n\nCaused by:\n    key values mismatch\n"},
        {"certificate without key", {"--tls-cert", good.fullchain}, 2,
         "error: the argument '--tls-cert <FILE>' requires '--tls-key <FILE>'\n\nUsage: quellmarsh-wsbridge "
         "[OPTIONS]\n\nFor more information, try '--help'.\n"},
        {"key without certificate", {"--tls-key", good.privkey}, 2,
         "error: the argument '--tls-key <FILE>' requires '--tls-cert <FILE>'\n\nUsage: quellmarsh-wsbridge "
         "[OPTIONS]\n\nFor more information, try '--help'.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto args = c.args;
        args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
        const auto result = run_bridge_command(args);
        EXPECT_EQ(result.status, c.status);
        // The whole report is compared, so a listening line written there before the failure would
        // show up too.
        EXPECT_EQ(result.err, c.error);
        EXPECT_EQ(result.out, "");
    }
}

// The certificate is replaced while 50 connections relay: none of them
// notices, a new connection gets the new certificate, and a broken file
// afterwards changes nothing.
TEST(TlsReload, ConnectionsRelayOnAndNewOnesGetTheNewCertificate) {
    constexpr int CONNECTIONS = 50;
    UdpServer server;
    server.start_echo();
    ScratchDir dir;
    // The serial tells the certificates apart: 2 here and 3 for the renewed one, which the clients
    // see as "02" and "03".
    const auto first = make_test_certificate(dir.path(), 2);
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--tls-cert", first.fullchain, "--tls-key", first.privkey}});
    const RawClient::Approach wss{.tls = true};

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < CONNECTIONS; ++i) {
        // Each client is held by pointer, so it stays where it is when the vector grows.
        auto& client = *clients.emplace_back(std::make_unique<RawClient>(bridge.port(), wss));
        ASSERT_NE(client.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
        ASSERT_EQ(client.served_serial(), "02");
    }
    int round = 0;
    // A round sends on all 50 connections before it reads from the first, so their traffic
    // overlaps. The payload names the round and the connection, and an echo that is late or on the
    // wrong connection does not match. A failed ASSERT leaves only this lambda, so the waiting
    // loop checks for it itself.
    const auto relay_round = [&] {
        ++round;
        for (int i = 0; i < CONNECTIONS; ++i) {
            const auto payload = frame_of(server.login_port(), fmt::format("round {} of {}", round, i));
            clients[i]->send(masked(0x82, payload));
        }
        for (int i = 0; i < CONNECTIONS; ++i) {
            const auto echo = clients[i]->next_frame();
            ASSERT_TRUE(echo) << "connection " << i << " in round " << round;
            EXPECT_EQ(echo->payload, frame_of(server.login_port(), fmt::format("round {} of {}", round, i)));
        }
    };

    // Replaced in place, as a deploy hook installs renewed files.
    ScratchDir renewed_dir;
    const auto renewed = make_test_certificate(renewed_dir.path(), 3);
    // Certificate and key are both written before the signal, because a reload between the two
    // writes would find a pair that does not match.
    deploy::write_file(first.fullchain, deploy::read_file(renewed.fullchain));
    deploy::write_file(first.privkey, deploy::read_file(renewed.privkey));
    bridge.signal(SIGHUP);
    // Rounds go on until the reload is in, and one more after it.
    const auto deadline = std::chrono::steady_clock::now() + TIMEOUT;
    // Without the deadline, a reload that never came would keep the loop going for good; with it,
    // the wait below fails instead.
    while (!bridge.has_line("reloaded TLS certificate") && std::chrono::steady_clock::now() < deadline) {
        relay_round();
        if (HasFatalFailure()) return;
    }
    // The reload may be logged before the loop has run at all, so this round makes sure the old
    // connections relay after it.
    relay_round();
    const auto reloaded = bridge.wait_for_line("reloaded TLS certificate");
    ASSERT_TRUE(reloaded);
    std::smatch date;
    ASSERT_TRUE(std::regex_search(*reloaded, date,
                                  std::regex("INFO .*\\] reloaded TLS certificate " + first.fullchain +
                                             " \\(expires (\\d{4}-\\d{2}-\\d{2})\\)$")))
        << *reloaded;
    // The test certificate is made to last two days.
    const auto in_two_days = std::time(nullptr) + 2 * 24 * 3600;
    std::tm utc{};
    ::gmtime_r(&in_two_days, &utc);
    // Ten characters for a date such as 2030-01-31 and the terminating null.
    char expected[11];
    std::strftime(expected, sizeof expected, "%Y-%m-%d", &utc);
    EXPECT_EQ(date[1].str(), expected);

    RawClient after_reload(bridge.port(), wss);
    // The serial is known before the WebSocket handshake, as the certificate already arrives with
    // the TLS one.
    EXPECT_EQ(after_reload.served_serial(), "03");
    ASSERT_NE(after_reload.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);

    // A broken file: the warning, and the certificate of the last good load.
    deploy::write_file(first.fullchain, "-----BEGIN CERTIFICATE-----\ngarbage\n");
    // The file has a proper first line but no certificate behind it, and the key file still holds
    // the renewed key.
    bridge.signal(SIGHUP);
    const auto kept = bridge.wait_for_line("keeping the current TLS certificate");
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->find("WARN"), std::string::npos) << *kept;
    // The text after the last colon is left open, since it is the TLS library's own wording.
    EXPECT_NE(kept->find("keeping the current TLS certificate: cannot load TLS certificate " + first.fullchain + ": "),
              std::string::npos)
        << *kept;
    RawClient after_failure(bridge.port(), wss);
    EXPECT_EQ(after_failure.served_serial(), "03");
    // The 50 connections opened under the first certificate have now lived through a good reload
    // and a failed one.
    relay_round();
    // Counted over the bridge's whole output, so a connection dropped at any point of the test so
    // far would be found.
    EXPECT_EQ(bridge.count_lines("connection ended"), 0u);
}

TEST(TlsReload, WithoutTlsThereIsNothingToReloadAndTheBridgeServesOn) {
    UdpServer server;
    server.start_echo();
    Bridge bridge;
    // By default SIGHUP ends a process, so the signal has to be handled even when there is no
    // certificate to load.
    bridge.signal(SIGHUP);
    const auto line = bridge.wait_for_line("nothing to reload");
    ASSERT_TRUE(line);
    EXPECT_NE(line->find("INFO"), std::string::npos) << *line;
    RawClient client(bridge.port());
    EXPECT_NE(client.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
    // With no time to wait, this asks only whether the process has ended by now.
    EXPECT_FALSE(bridge.wait_exit(std::chrono::milliseconds(0)));
}

// The stop's close, then TLS's own end of stream, then the TCP end.
TEST(TlsGracefulStop, ClientsGetTheCloseThenCloseNotify) {
    UdpServer server;
    server.start_echo();
    Bridge bridge(serving_tls());
    RawClient client(bridge.port(), RawClient::Approach{.tls = true});
    ASSERT_NE(client.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
    bridge.signal(SIGTERM);
    // The order of the checks follows the order on the wire: the close frame is read first, then
    // the end of the TLS stream, and the exit of the process comes last.
    const auto close = client.next_frame();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 0x8);
    // 1001 is the WebSocket status "going away", which a server sends when it shuts down.
    EXPECT_EQ(close->payload, close_payload(1001));
    // close_notify lets a client tell a finished stream from one that was cut off, which a bare
    // TCP end cannot do.
    EXPECT_TRUE(client.sees_end_of_stream()) << "no close_notify before the end of the stream";
    EXPECT_EQ(bridge.wait_exit(TIMEOUT), 0);
}

}  // namespace
}  // namespace e2e
