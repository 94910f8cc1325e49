// The opt-in safety for public exposure, end to end: the destination policy,
// the allowed origins and the metrics listener.
#include "harness.hpp"
#include "raw_client.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace e2e {
namespace {

// Rebuilds the name the bridge gives a client in its log lines, from the client's own local port.
// The address is fixed, so this fits only clients that connect over IPv4 loopback.
std::string peer_of(const WsClient& client) { return "[127.0.0.1:" + std::to_string(client.local_port()) + "]"; }

// Either of the two ports may be the higher one, so they are sorted first: login 40010 and world
// 40007 give "40007-40010". Ports in between fall inside the range too.
std::string port_range(const UdpServer& server) {
    const std::uint16_t login = server.login_port(), world = server.world_port();
    return std::to_string(std::min(login, world)) + "-" + std::to_string(std::max(login, world));
}

// Appends to the arguments a default Options already holds, where a designated `.args = {...}`
// would replace them. Later additions therefore come last on the command line.
Bridge::Options with_args(std::vector<std::string> extra) {
    Bridge::Options options;
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    return options;
}

// Sends raw bytes on a fresh connection and returns everything the bridge
// sent back before it closed; `peer` is set to the connection's closing-line name.
std::string exchange(std::uint16_t port, const std::string& request, std::string& peer) {
    asio::io_context context;
    tcp::socket socket(context);
    socket.connect({asio::ip::address_v4::loopback(), port});
    // Set before anything is written, so the caller can look up the closing line whatever becomes
    // of the request.
    peer = "[127.0.0.1:" + std::to_string(socket.local_endpoint().port()) + "]";
    asio::write(socket, asio::buffer(request));
    std::string received;
    for (;;) {
        pollfd p{socket.native_handle(), POLLIN, 0};
        // The timeout covers each wait for more data, not the whole exchange. A bridge that keeps
        // the connection open fails the test here instead of blocking it in recv.
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(TIMEOUT).count())) != 1) {
            ADD_FAILURE() << "no end of stream";
            return received;
        }
        char buffer[4096];
        const auto n = ::recv(socket.native_handle(), buffer, sizeof buffer, 0);
        // An orderly end (0) and an error such as a reset (-1) both finish the exchange. A caller
        // that gets "" knows that no bytes arrived, not how the stream ended.
        if (n <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

// The handshake's failure reply, then an empty close and the closing line.
void expect_refused(Bridge& bridge, const std::string& json, const std::string& error) {
    // The upgrade has to succeed first: these refusals come from the handshake message, after the
    // WebSocket is up. A failed ASSERT in here leaves only this helper, and the calling test goes
    // on.
    WsClient client(bridge.port());
    client.send_text(json);
    auto [ec, reply] = client.read();
    ASSERT_FALSE(ec) << ec.message();
    // The error is pasted into the JSON unescaped, so pass only texts without characters that JSON
    // would escape, such as double quotes.
    EXPECT_EQ(reply.data, "{\"v\":1,\"ok\":false,\"error\":\"" + error + "\"}");
    EXPECT_TRUE(client.read_until_closed_with_empty_close());
    const auto peer = peer_of(client);
    // The closing line is awaited before the check for an absent line below. Checked earlier, a
    // missing "udp socket bound" could just mean that it had not been logged yet.
    EXPECT_TRUE(bridge.wait_for_line(peer + " connection ended: " + error));
    EXPECT_FALSE(bridge.has_line(peer + " udp socket bound to"));
}

// Needs a server whose echo is running, since it waits for the datagram to come back. It sends to
// the world port, so the second port of the route is exercised as well as the login port named
// first.
void expect_relays(Bridge& bridge, UdpServer& server, const std::string& host) {
    WsClient client(bridge.port());
    const auto reply = client.handshake(hello(server.login_port(), server.world_port(), host));
    ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
    client.send_frame(server.world_port(), "ping-" + host);
    auto [ec, message] = client.read();
    ASSERT_FALSE(ec) << ec.message();
    // The first two bytes of a relayed frame precede the payload and are skipped. The host in the
    // payload ties the echo to this call.
    EXPECT_EQ(message.data.substr(2), "ping-" + host);
}

TEST(DestinationPolicy, OnlyTheAllowedAddressAndPortsAreReached) {
    UdpServer server;
    server.start_echo();
    Bridge bridge(with_args({"--allow-target", "127.0.0.1:" + port_range(server)}));
    const auto login = std::to_string(server.login_port());
    const auto world = std::to_string(server.world_port());
    // One past the upper end of the allowed range: with ports 40007 and 40010 it is 40011.
    const auto outside = std::to_string(std::max(server.login_port(), server.world_port()) + 1);

    expect_relays(bridge, server, "127.0.0.1");
    // Judged as the IPv4 address it carries, and relayed over a dual-stack socket.
    expect_relays(bridge, server, "::ffff:127.0.0.1");

    // Each case departs from the allowed target in one respect. The first keeps the address and
    // the login port but moves the world port outside, so one allowed port is not enough. The last
    // stays within loopback, so the address must match exactly and not merely be local.
    const struct {
        std::string json, error;
    } refused[] = {
        {"{\"v\":1,\"host\":\"127.0.0.1\",\"login_port\":" + login + ",\"world_port\":" + outside + "}",
         "destination not allowed: 127.0.0.1 (login " + login + ", world " + outside + ")"},
        {"{\"v\":1,\"host\":\"::1\",\"login_port\":" + login + ",\"world_port\":" + world + "}",
         "destination not allowed: ::1 (login " + login + ", world " + world + ")"},
        {"{\"v\":1,\"host\":\"127.0.0.2\",\"login_port\":" + login + ",\"world_port\":" + world + "}",
         "destination not allowed: 127.0.0.2 (login " + login + ", world " + world + ")"},
    };
    for (const auto& r : refused) {
        // The checks fail inside the shared helper, so without the trace a failure would not say
        // which request caused it.
        SCOPED_TRACE(r.json);
        expect_refused(bridge, r.json, r.error);
    }
}

TEST(DestinationPolicy, AHostNameIsJudgedByTheAddressItResolvesTo) {
    Bridge bridge(with_args({"--allow-target", "[::1]"}));
    // Nothing needs to listen on port 9000, because the refusal comes before any relaying. The
    // expected error names the resolved address, not "localhost", and shows the world port that an
    // omitted field gets: login plus one, 9001.
    expect_refused(bridge, "{\"v\":1,\"host\":\"localhost\",\"login_port\":9000}",
                   "destination not allowed: 127.0.0.1 (login 9000, world 9001)");
}

TEST(OriginPolicy, ForeignPagesAreRefusedWithoutAResponse) {
    UdpServer server;
    Bridge bridge(with_args({"--allow-origin", "http://localhost:8000", "--allow-origin", "https://game.example"}));
    for (const std::string origin : {"http://evil.example", "http://localhost", "null", "https://game.example:8443"}) {
        SCOPED_TRACE(origin);
        std::string peer;
        // The exchange must run before the log check, since it fills in `peer`. An empty result
        // means that not even an HTTP error status was sent.
        EXPECT_EQ(exchange(bridge.port(), upgrade_request("Origin: " + origin + "\r\n"), peer), "");
        // The peer appears twice: once as the prefix of the closing line and again at the start of
        // the handshake error it quotes.
        EXPECT_TRUE(bridge.wait_for_line(peer + " connection ended: " + peer +
                                         " websocket handshake: origin not allowed: " + origin));
    }
    // An allowed origin, in any case and with its default port written, and
    // a client that sends none.
    for (const std::string origin : {"HTTP://LocalHost:8000", "https://game.example:443", ""}) {
        SCOPED_TRACE(origin);
        WsClient client(bridge.port(), "/", [&](websocket::request_type& req) {
            // For the empty string the header is left out altogether, which is not the same as
            // sending an empty Origin.
            if (!origin.empty()) req.set(http::field::origin, origin);
        });
        EXPECT_NE(client.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
    }
}

// A whole HTTP exchange with the metrics listener.
std::string scrape(std::uint16_t port, const std::string& request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n") {
    // The default request does not ask for the connection to be closed. This relies on the metrics
    // listener closing it after its response, because exchange() reads until the end of the
    // stream.
    std::string peer;
    return exchange(port, request, peer);
}

TEST(Metrics, CountWhatConnectionsDidAcrossWorkers) {
    UdpServer server;
    server.start_echo();
    // Several workers on any machine, so that the sums are across workers.
    Bridge bridge(with_args({"--metrics-listen", "127.0.0.1:0", "--allow-target", "127.0.0.1", "--allow-origin",
                             "https://game.example", "--workers", "4"}));
    const auto metrics_port = bridge.metrics_port();
    ASSERT_NE(metrics_port, 0);

    // One connection relaying, one failure at each stage, two of them refused by a policy.
    WsClient relaying(bridge.port());
    ASSERT_NE(relaying.handshake(hello(server.login_port(), server.world_port())).find("\"ok\":true"),
              std::string::npos);
    // The sizes 1, 2 and 4096 add up to the 4099 payload bytes expected below in each direction.
    // The two leading bytes of each frame are not part of that sum.
    for (const std::string& payload : {std::string("a"), std::string("bb"), std::string(4096, 'c')}) {
        relaying.send_frame(server.login_port(), payload);
        // Waiting for each echo before the next send means all three datagrams have gone both ways
        // before the metrics are read.
        auto [ec, message] = relaying.read();
        ASSERT_FALSE(ec);
        EXPECT_EQ(message.data.substr(2), payload);
    }
    std::string peer;
    // Four failing connections follow, which with the relaying one make the expected total of 5.
    // In order they count under the stages upgrade, policy, handshake and policy. The metrics
    // scrapes are connections too, but to the other listener, and are not in that total.
    EXPECT_EQ(exchange(bridge.port(), "garbage\r\n\r\n", peer), "");
    EXPECT_EQ(exchange(bridge.port(), upgrade_request("Origin: https://evil.example\r\n"), peer), "");
    // Column 7 is the closing brace of the seven-character document, where the parser finds that
    // the host never came.
    expect_refused(bridge, "{\"v\":1}", "parse handshake JSON: missing field `host` at line 1 column 7");
    expect_refused(bridge, "{\"v\":1,\"host\":\"::1\",\"login_port\":9000}",
                   "destination not allowed: ::1 (login 9000, world 9001)");

    std::map<std::string, double> got;
    // Connections that failed end on their worker a moment after the client sees it.
    EXPECT_TRUE(eventually([&] {
        // Every attempt scrapes afresh, and the last result stays in `got` for the comparisons
        // below.
        got = scrape_metrics(metrics_port);
        return got["quellmarsh_connections_open"] == 1;
    })) << got["quellmarsh_connections_open"];
    const std::map<std::string, double> expected = {
        {"quellmarsh_connections_total", 5},
        {"quellmarsh_connections_open", 1},
        {"quellmarsh_connections_relaying", 1},
        {"quellmarsh_handshake_failures_total{stage=\"upgrade\"}", 1},
        {"quellmarsh_handshake_failures_total{stage=\"handshake\"}", 1},
        {"quellmarsh_handshake_failures_total{stage=\"policy\"}", 2},  // the origin and the destination
        {"quellmarsh_datagrams_total{direction=\"to_server\"}", 3},
        {"quellmarsh_datagrams_total{direction=\"to_client\"}", 3},
        {"quellmarsh_payload_bytes_total{direction=\"to_server\"}", 4099},
        {"quellmarsh_payload_bytes_total{direction=\"to_client\"}", 4099},
        {"quellmarsh_datagrams_dropped_total{reason=\"source_ip\"}", 0},
        {"quellmarsh_datagrams_dropped_total{reason=\"source_port\"}", 0},
        {"quellmarsh_accept_errors_total", 0},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(got[name], value) << name;
    // The process figures vary by machine and run, so this and the next check are only lower
    // bounds; here the bound is 1 MiB.
    EXPECT_GT(got["process_resident_memory_bytes"], 1 << 20);
    EXPECT_GE(got["process_open_fds"], 4);
    // The bridge raised its soft limit to the hard one it inherited from us.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(got["process_max_fds"], static_cast<double>(limit.rlim_max));
    // Shows that the value counts seconds since the Unix epoch; an uptime would be far too small.
    EXPECT_GT(got["process_start_time_seconds"], 1.6e9);
    EXPECT_TRUE(got.count("process_cpu_seconds_total"));

    relaying.close();
    EXPECT_TRUE(eventually([&] {
        got = scrape_metrics(metrics_port);
        // Both gauges must be zero in the same scrape: the session has to leave the relaying count
        // as well as the open one.
        return got["quellmarsh_connections_open"] == 0 && got["quellmarsh_connections_relaying"] == 0;
    }));

    const auto ok = scrape(metrics_port);
    EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
    EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    // Only the path is wrong here, so the answer is 404. The unparsable request below gets a 400,
    // whereas the WebSocket listener closes on garbage without a word.
    EXPECT_TRUE(scrape(metrics_port, "GET / HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(scrape(metrics_port, "nonsense\r\n\r\n").starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

// The resume families belong to --resume-window: a bridge without it
// exposes what it always did.
TEST(Metrics, ResumeFamiliesOnlyWithTheResumeWindow) {
    const std::vector<std::string> families = {
        "quellmarsh_sessions_detached", "quellmarsh_resumes_total{result=\"resumed\"}",
        "quellmarsh_resumes_total{result=\"refused\"}", "quellmarsh_sessions_expired_total",
        "quellmarsh_held_datagrams_dropped_total"};
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window ? "with --resume-window" : "without");
        std::vector<std::string> args = {"--metrics-listen", "127.0.0.1:0"};
        if (window) args.insert(args.end(), {"--resume-window", "30"});
        Bridge bridge(with_args(args));
        ASSERT_NE(bridge.metrics_port(), 0);
        const auto got = scrape_metrics(bridge.metrics_port());
        // Guards the round without the window: an empty scrape would otherwise pass as one that
        // rightly lacks the families.
        ASSERT_TRUE(got.count("quellmarsh_connections_open"));
        for (const auto& family : families) {
            const auto found = got.find(family);
            // Checks both directions at once: present with the window, absent without. It is an
            // ASSERT because `found` is dereferenced below.
            ASSERT_EQ(found != got.end(), window) << family;
            if (window) {
                EXPECT_EQ(found->second, 0) << family;
            }
        }
    }
}

TEST(Metrics, ScrapesDuringRelayLoadSeeCountsOnlyGrow) {
    constexpr int CLIENTS = 8;
    constexpr int ROUND_TRIPS = 400;
    constexpr std::size_t PAYLOAD = 100;
    UdpServer server;
    server.start_echo();
    Bridge bridge(with_args({"--metrics-listen", "127.0.0.1:0"}));
    const auto metrics_port = bridge.metrics_port();
    ASSERT_NE(metrics_port, 0);

    // `echoed` and `failed` together account for every round trip, and `running` tells the
    // scraping loop when the last client is done.
    std::atomic<int> echoed{0}, failed{0}, running{CLIENTS};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c)
        clients.emplace_back([&, c] {
            WsClient client(bridge.port());
            // A client that fails its handshake counts all its round trips as failed, so the
            // totals after the join still add up.
            if (client.handshake(hello(server.login_port(), server.world_port())).find("\"ok\":true") ==
                std::string::npos)
                failed += ROUND_TRIPS;
            else
                for (int i = 0; i < ROUND_TRIPS; ++i) {
                    // The fill letter marks the client and the first four characters mark the
                    // round, 1000 to 1399, so an echo meant for another client or round does not
                    // match. The number always replaces exactly four characters, which keeps the
                    // payload at the 100 bytes that the byte total relies on.
                    std::string payload(PAYLOAD, static_cast<char>('a' + c));
                    payload.replace(0, 4, std::to_string(1000 + i));
                    // Even rounds go to the login port and odd ones to the world port. Each client
                    // has one datagram in flight at a time.
                    client.send_frame(i % 2 ? server.world_port() : server.login_port(), payload);
                    auto [ec, message] = client.read();
                    (!ec && message.data.substr(2) == payload ? echoed : failed) += 1;
                }
            --running;
        });

    // Scrape as fast as the listener answers while the clients relay (bounded
    // in count, so closed sockets waiting out TIME_WAIT stay few).
    const std::string to_server = "quellmarsh_datagrams_total{direction=\"to_server\"}";
    int scrapes = 0, mid_load = 0, not_ok = 0;
    double last = 0;
    bool shrank = false;
    const auto deadline = std::chrono::steady_clock::now() + 4 * TIMEOUT;
    while (running > 0 && scrapes < 2000 && std::chrono::steady_clock::now() < deadline) {
        const auto response = scrape(metrics_port);
        ++scrapes;
        if (!response.starts_with("HTTP/1.1 200 OK\r\n")) {
            ++not_ok;
            // A failed scrape is counted but leaves `last` alone, so it cannot pass for a counter
            // that shrank.
            continue;
        }
        const double now = metric_samples(response)[to_server];
        // Once set, the flag stays set, so a single drop between two scrapes is remembered to the
        // end.
        shrank |= now < last;
        // Adds one when the count lies strictly between 0 and 3200, that is, while relaying was
        // under way. It is only printed, since how many scrapes land there depends on timing.
        mid_load += now > 0 && now < CLIENTS * ROUND_TRIPS;
        last = now;
    }
    // Joined before any check, so the counts below are final.
    for (auto& t : clients) t.join();

    EXPECT_EQ(echoed, CLIENTS * ROUND_TRIPS);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(not_ok, 0) << "of " << scrapes;
    EXPECT_FALSE(shrank);
    EXPECT_GT(scrapes, 0);
    std::cerr << scrapes << " scrapes, " << mid_load << " of them while the clients relayed\n";
    const auto got = scrape_metrics(metrics_port);
    // at() throws on a missing sample, so an absent counter fails the test and is not read as
    // zero.
    EXPECT_EQ(got.at(to_server), CLIENTS * ROUND_TRIPS);
    EXPECT_EQ(got.at("quellmarsh_datagrams_total{direction=\"to_client\"}"), CLIENTS * ROUND_TRIPS);
    EXPECT_EQ(got.at("quellmarsh_payload_bytes_total{direction=\"to_client\"}"), CLIENTS * ROUND_TRIPS * PAYLOAD);
    EXPECT_EQ(got.at("quellmarsh_connections_total"), CLIENTS);
}

TEST(Metrics, DroppedDatagramsAreCountedByReason) {
    // No echo is started, so nothing legitimate ever flows to the client and its count must still
    // be zero at the end.
    UdpServer server;
    Bridge bridge(with_args({"--metrics-listen", "127.0.0.1:0"}));
    const auto metrics_port = bridge.metrics_port();
    ASSERT_NE(metrics_port, 0);

    WsClient client(bridge.port());
    ASSERT_NE(client.handshake(hello(server.login_port(), server.world_port())).find("\"ok\":true"),
              std::string::npos);
    client.send_frame(server.login_port(), "hello");
    // Received for its source port: that is where the bridge listens for this session's datagrams,
    // and the forged ones below must be sent there.
    const auto first = server.receive(0);
    ASSERT_TRUE(first);
    // Two from a port off the route, three from the login port of another address.
    const int stranger = bind_udp();
    // Has the right port number on the wrong address, so only the address can be the reason for
    // the drop.
    const int elsewhere = bind_udp(server.login_port(), "127.0.0.2");
    const sockaddr_in to{AF_INET, htons(first->source_port), {htonl(INADDR_LOOPBACK)}, {}};
    // The counts differ, 2 and 3, so swapped reason labels would show.
    for (const auto& [fd, count] : {std::pair{stranger, 2}, std::pair{elsewhere, 3}})
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 1);
    const std::string by_port = "quellmarsh_datagrams_dropped_total{reason=\"source_port\"}";
    const std::string by_ip = "quellmarsh_datagrams_dropped_total{reason=\"source_ip\"}";
    std::map<std::string, double> got;
    EXPECT_TRUE(eventually([&] {
        got = scrape_metrics(metrics_port);
        return got[by_port] == 2 && got[by_ip] == 3;
    })) << got[by_port] << " " << got[by_ip];
    // A dropped datagram must not count as relayed as well.
    EXPECT_EQ(got["quellmarsh_datagrams_total{direction=\"to_client\"}"], 0);
    ::close(stranger);
    ::close(elsewhere);
}

}  // namespace
}  // namespace e2e
