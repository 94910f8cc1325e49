// Who the client is behind a balancer or a proxy: a PROXY protocol header,
// X-Forwarded-For or Forwarded from a trusted proxy, and the limit per
// client address that follows the real one.
#include "harness.hpp"
#include "json_lines.hpp"
#include "raw_client.hpp"
#include "test_certificate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>

namespace e2e {
namespace {

// A plain substring search, not a JSON parse: it relies on the reply having no space after the
// colon.
bool ok_reply(const std::string& reply) { return reply.find("\"ok\":true") != std::string::npos; }

// "[127.0.0.1:4711]" -> "127.0.0.1:4711"
std::string inside(const std::string& peer) { return peer.substr(1, peer.size() - 2); }

// Bytes that came from the bridge until it ended the stream, in whatever way.
const std::string UPGRADE_REQUEST = upgrade_request();

// ------------------------------------------------------------ PROXY protocol

const std::string V2_SIGNATURE("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: command byte, family/transport byte, then the block.
std::string proxy_v2(std::uint8_t version_command, std::uint8_t family, const std::string& block) {
    std::string header = V2_SIGNATURE;
    header += static_cast<char>(version_command);
    header += static_cast<char>(family);
    // The block's length goes out high byte first. V2_TCP4_BLOCK has 12 address bytes, a 3-byte
    // TLV head and 3 bytes of value, 18 in all, so these two lines append 0x00 and 0x12.
    header += static_cast<char>(block.size() >> 8);
    header += static_cast<char>(block.size() & 0xff);
    return header + block;
}

// Takes ints so that values above 127 can be written without a cast at each call; the loop narrows
// every one to a single byte.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Source 198.51.100.9:4242, destination 192.0.2.1:8080, then a TLV (skipped).
const std::string V2_TCP4_BLOCK =
    bytes({198, 51, 100, 9, 192, 0, 2, 1, 0x10, 0x92, 0x1f, 0x90}) + bytes({0x04, 0x00, 0x03}) + "tlv";
// Source [2001:db8::9]:4242, destination [2001:db8::1]:8080.
const std::string V2_TCP6_BLOCK = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}) +
                                  bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) +
                                  bytes({0x10, 0x92, 0x1f, 0x90});

// At 39 characters this is the longest way to write an IPv6 address without an embedded IPv4 part,
// which the UNKNOWN row needs to fill its line.
const std::string MAX_V6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

TEST(ProxyProtocol, TheHeadersAddressIsThePeerOfEveryLine) {
    const std::string v1_tcp4 = "PROXY TCP4 203.0.113.9 192.0.2.1 40001 8080\r\n";
    const std::string v2_tcp4 = proxy_v2(0x21, 0x11, V2_TCP4_BLOCK);
    const struct {
        const char* name;
        std::string header;
        bool byte_by_byte;
        std::size_t pause_after;  // non-zero: the rest of the header comes after a pause
        std::string peer;         // empty: the TCP peer stays
    } cases[] = {
        {"v1 TCP4", "PROXY TCP4 203.0.113.7 192.0.2.1 51234 8080\r\n", false, 0, "[203.0.113.7:51234]"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 51234 8080\r\n", false, 0, "[[2001:db8::7]:51234]"},
        {"v1 split across reads", "PROXY TCP4 203.0.113.8 192.0.2.1 40000 8080\r\n", true, 0, "[203.0.113.8:40000]"},
        {"v1 UNKNOWN, the longest line", "PROXY UNKNOWN " + MAX_V6 + " " + MAX_V6 + " 65535 65535\r\n", false, 0, ""},
        {"v2 TCP4 with a TLV", v2_tcp4, false, 0, "[198.51.100.9:4242]"},
        {"v2 TCP6", proxy_v2(0x21, 0x21, V2_TCP6_BLOCK), false, 0, "[[2001:db8::9]:4242]"},
        {"v2 LOCAL", proxy_v2(0x20, 0x00, ""), false, 0, ""},
        {"v1, a pause after its first byte", v1_tcp4, false, 1, "[203.0.113.9:40001]"},
        {"v1, a pause before its CR LF", v1_tcp4, false, v1_tcp4.size() - 2, "[203.0.113.9:40001]"},
        {"v2, a pause after CR LF CR LF", v2_tcp4, false, 4, "[198.51.100.9:4242]"},
        {"v2, a pause before its last byte", v2_tcp4, false, v2_tcp4.size() - 1, "[198.51.100.9:4242]"},
    };
    ASSERT_EQ(cases[3].header.size(), 107u);
    // Behind a balancer that passes TLS through, the header comes first and
    // the TLS handshake right behind it.
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        std::vector<std::string> args{"--listen", "127.0.0.1:0", "--proxy-protocol"};
        if (tls) {
            const auto tls_options = deploy::tls_args(deploy::shared_test_certificate());
            args.insert(args.end(), tls_options.begin(), tls_options.end());
        }
        Bridge bridge({.args = args});
        UdpServer server;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::string peer;
            {
                RawClient client(bridge.port(),
                                 {.before_request = c.header,
                                  .byte_by_byte = c.byte_by_byte,
                                  .pause_after = c.pause_after,
                                  .tls = tls});
                peer = c.peer.empty() ? client.peer() : c.peer;
                EXPECT_TRUE(ok_reply(client.handshake(hello(server.login_port()))));
                EXPECT_TRUE(bridge.wait_for_line(peer + " routing to 127.0.0.1"));
            }
            EXPECT_TRUE(bridge.wait_for_line(peer + " connection "));
        }
    }
}

TEST(ProxyProtocol, AConnectionWithoutAValidHeaderIsClosedWithNoBytes) {
    const struct {
        const char* name;
        std::string sent;
        bool then_end;  // the client ends its stream after it
        const char* reason;
    } cases[] = {
        {"plain HTTP", UPGRADE_REQUEST, false, "missing header"},
        {"a TLS hello", bytes({0x16, 0x03, 0x01, 0x00, 0xa5, 0x01}), false, "missing header"},
        {"v1 bad address", "PROXY TCP4 2001:db8::1 198.51.100.2 56324 443\r\n", false, "invalid address"},
        {"v1 malformed", "PROXY TCP4  192.0.2.1 198.51.100.2 56324 443\r\n", false, "malformed header"},
        {"v2 AF_UNIX", proxy_v2(0x21, 0x31, std::string(216, '\0')), false, "unsupported address family"},
        {"v2 version 3", proxy_v2(0x31, 0x11, V2_TCP4_BLOCK), false, "unsupported version"},
        {"the client ends mid-header", "PROXY TCP4 203.0", true, "truncated header"},
        {"the client ends at once", "", true, "missing header"},
    };
    // Debug: the closing line of a client that sent nothing is a debug line.
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--proxy-protocol", "--metrics-listen", "127.0.0.1:0"},
                   .env = {{"QUELLMARSH_LOG", "debug"}}});
    const auto metrics_port = bridge.metrics_port();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_tcp(bridge.port());
        const auto peer = local_peer(fd);
        if (!c.sent.empty()) {
            ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
        }
        if (c.then_end) ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(bytes_until_end(fd), 0u);
        ::close(fd);
        const auto line = bridge.wait_for_line(peer + " connection ");
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->ends_with(peer + " connection ended: " + peer + " proxy protocol: " + c.reason)) << *line;
    }
    // The client that ended at once is a port check's, not a failure.
    auto metrics = scrape_metrics(metrics_port);
    EXPECT_EQ(metrics["quellmarsh_handshake_failures_total{stage=\"upgrade\"}"],
              static_cast<double>(std::size(cases) - 1));
    EXPECT_EQ(metrics["quellmarsh_connections_closed_before_request_total"], 1);
}

// A header that has only begun waits for the rest without costing the bridge
// any processor time, and still completes however late its rest comes: a
// look that left the bytes in the socket would find it readable at once,
// again and again, on every worker.
TEST(ProxyProtocol, AHeaderThatHasOnlyBegunCostsNothingWhileItWaits) {
    constexpr int HELD = 200;
    constexpr auto HOLD = 3s;
    const std::string starts[] = {"P", "\r\n\r\n"};
    const std::string wholes[] = {"PROXY TCP4 203.0.113.20 192.0.2.1 40020 8080\r\n",
                                  proxy_v2(0x21, 0x11, V2_TCP4_BLOCK)};
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--proxy-protocol"}});
    const auto idle_fds = open_fds(bridge.pid());
    std::vector<int> held;
    for (int i = 0; i < HELD; ++i) {
        held.push_back(connect_tcp(bridge.port()));
        const auto& start = starts[i % 2];
        ASSERT_EQ(::send(held.back(), start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    }
    // Every one of them has been taken in and looked at.
    ASSERT_TRUE(eventually([&] { return open_fds(bridge.pid()) >= idle_fds + HELD; }));
    std::this_thread::sleep_for(200ms);

    const auto before = cpu_ticks(bridge.pid());
    std::this_thread::sleep_for(HOLD);
    const double cpu =
        static_cast<double>(cpu_ticks(bridge.pid()) - before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::printf("[   info   ] %d partial headers held %.0f s: %.2f s of the bridge's CPU\n", HELD,
                std::chrono::duration<double>(HOLD).count(), cpu);
    // A spinning bridge burns the hold's length on every core it has.
    EXPECT_LT(cpu, 0.5);

    // The rest of each header, with the upgrade request behind it in the same send.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "v1" : "v2");
        const auto rest = wholes[i].substr(starts[i].size()) + UPGRADE_REQUEST;
        ASSERT_EQ(::send(held[i], rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
        const timeval timeout{static_cast<time_t>(TIMEOUT.count()), 0};
        ::setsockopt(held[i], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char reply[12] = {};
        ASSERT_EQ(::recv(held[i], reply, sizeof reply, MSG_WAITALL), static_cast<ssize_t>(sizeof reply));
        EXPECT_EQ(std::string(reply, sizeof reply), "HTTP/1.1 101");
    }
    // Served as the client each header names.
    for (const int fd : held) ::close(fd);
    EXPECT_TRUE(bridge.wait_for_line("[203.0.113.20:40020] connection "));
    EXPECT_TRUE(bridge.wait_for_line("[198.51.100.9:4242] connection "));
    EXPECT_TRUE(eventually([&] { return bridge.count_lines(" proxy protocol: truncated header") == HELD - 2; }));
}

// ------------------------------------------------------------ trusted proxies

TEST(TrustedProxy, ForwardedAddressesCountOnlyFromATrustedPeer) {
    const struct {
        const char* name;
        const char* source;  // the TCP peer's address: 127.0.0.1 is trusted
        std::string headers;
        const char* client;  // nullptr: the TCP peer stays the peer
    } cases[] = {
        {"one entry", "127.0.0.1", "X-Forwarded-For: 203.0.113.7\r\n", "203.0.113.7"},
        {"trusted entries on the right are skipped", "127.0.0.1", "X-Forwarded-For: 203.0.113.8, 127.0.0.1\r\n",
         "203.0.113.8"},
        {"the first untrusted from the right", "127.0.0.1", "X-Forwarded-For: 198.51.100.1, 203.0.113.9\r\n",
         "203.0.113.9"},
        {"several header lines", "127.0.0.1", "X-Forwarded-For: 198.51.100.2\r\nX-Forwarded-For: 203.0.113.10\r\n",
         "203.0.113.10"},
        {"IPv6 in brackets with a port", "127.0.0.1", "X-Forwarded-For: [2001:db8::5]:4711\r\n", "2001:db8::5"},
        {"IPv6 bare", "127.0.0.1", "X-Forwarded-For: 2001:db8::6\r\n", "2001:db8::6"},
        {"every entry trusted: the leftmost", "127.0.0.1", "X-Forwarded-For: 127.0.0.1\r\n", "127.0.0.1"},
        {"Forwarded when there is no X-Forwarded-For", "127.0.0.1",
         "Forwarded: for=\"[2001:db8::7]:4711\";proto=https, for=127.0.0.1\r\n", "2001:db8::7"},
        {"X-Forwarded-For before Forwarded", "127.0.0.1",
         "Forwarded: for=198.51.100.3\r\nX-Forwarded-For: 203.0.113.11\r\n", "203.0.113.11"},
        {"garbage: the proxy stays the peer", "127.0.0.1", "X-Forwarded-For: not-an-address\r\n", nullptr},
        {"garbage stops the walk", "127.0.0.1", "X-Forwarded-For: 203.0.113.12, bogus, 127.0.0.1\r\n", nullptr},
        {"from an untrusted peer: ignored", "127.0.0.2", "X-Forwarded-For: 203.0.113.13\r\n", nullptr},
        {"Forwarded from an untrusted peer: ignored", "127.0.0.2", "Forwarded: for=203.0.113.14\r\n", nullptr},
    };
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--trusted-proxy", "127.0.0.1/32"}});
    UdpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string peer;
        {
            RawClient client(bridge.port(), {.extra_headers = c.headers, .source = c.source});
            // fmt, not operator+: GCC 12 warns -Wrestrict (falsely) on "[" + std::string.
            peer = c.client ? fmt::format("[{} via {}]", c.client, inside(client.peer())) : client.peer();
            EXPECT_TRUE(ok_reply(client.handshake(hello(server.login_port()))));
            EXPECT_TRUE(bridge.wait_for_line(peer + " routing to 127.0.0.1")) << peer;
        }
        EXPECT_TRUE(bridge.wait_for_line(peer + " connection "));
    }
}

// In JSON the peer and the client a proxy named are fields of their own:
// nobody has to parse them out of the message.
TEST(ClientAddress, JsonLinesGiveThePeerAndTheNamedClientAsFields) {
    struct Case {
        const char* name;
        const char* source;
        const char* client;  // nullptr: none named
    };
    const Case cases[] = {
        {"named by a trusted proxy", "127.0.0.1", "203.0.113.9"},
        {"an untrusted peer's word ignored", "127.0.0.2", nullptr},
    };
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--trusted-proxy", "127.0.0.1/32"},
                   .env = {{"QUELLMARSH_LOG_FORMAT", "json"}}});
    UdpServer server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string peer;
        {
            RawClient client(bridge.port(), {.extra_headers = "X-Forwarded-For: 203.0.113.9\r\n", .source = c.source});
            peer = inside(client.peer());
            EXPECT_TRUE(ok_reply(client.handshake(hello(server.login_port()))));
        }
        ASSERT_TRUE(eventually([&] {
            const auto lines = bridge.lines();
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(fmt::format(R"("peer":"{}",)", peer)) != std::string::npos &&
                       line.find(R"("msg":"connection )") != std::string::npos;
            });
        })) << peer;
        std::vector<std::string> messages;
        for (const auto& line : bridge.lines()) {
            std::string error;
            const auto record = parse_json_record(line, error);
            ASSERT_TRUE(record) << error << ": " << line;
            if (record->peer != peer) continue;
            messages.push_back(record->msg.substr(0, record->msg.find(' ')));
            // The accepted line names the TCP peer before the request has named anyone.
            const bool named = c.client && !record->msg.starts_with("accepted");
            EXPECT_EQ(record->client, named ? std::optional<std::string>(c.client) : std::nullopt) << line;
        }
        EXPECT_EQ(messages, (std::vector<std::string>{"accepted;", "routing", "udp", "connection"}));
    }
}

// ------------------------------------------------------------ per-address limit

// Whether the bridge refused a connection from `source` (sending `before`
// first) with no bytes, and its closing line: empty when it was served.
std::string refusal(Bridge& bridge, const char* source, const std::string& before = {},
                    const std::string& headers = {}) {
    const std::string refused = " connection ended: too many connections from ";
    // Counted before connecting, so that a refusal left in the log by an earlier call is not
    // mistaken for this one.
    const auto earlier = bridge.count_lines(refused);
    const int fd = connect_tcp(bridge.port(), "127.0.0.1", source);
    // The PROXY header, if there is one, has to be the first thing on the stream, ahead of the
    // upgrade request.
    const auto request = before + upgrade_request(headers);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const bool silent = bytes_until_end(fd) == 0;
    ::close(fd);
    // Any byte from the bridge means it answered, so the connection was not refused silently. The
    // empty result then fails the callers' ends_with checks.
    if (!silent) return {};
    // The line may be logged a little after the socket closes, hence the wait. The placeholder
    // makes a failed check tell "refused but not logged" from "served".
    if (!eventually([&] { return bridge.count_lines(refused) > earlier; })) return "(no closing line)";
    const auto lines = bridge.lines();
    // Searched from the back for the newest refusal. The dereference relies on the count having
    // just risen, so at least one line matches. Calls must not overlap, or one could pick up
    // another's line.
    return *std::find_if(lines.rbegin(), lines.rend(),
                         [&](const std::string& line) { return line.find(refused) != std::string::npos; });
}

TEST(PerAddressLimit, CountsEachClientAddressOnItsOwn) {
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--max-connections-per-ip", "2", "--metrics-listen",
                            "127.0.0.1:0"}});
    const auto metrics_port = bridge.metrics_port();
    UdpServer server;
    // Returns the client by pointer because a place under the limit is held for as long as the
    // connection is open: the caller decides when to let go.
    auto served = [&](const char* source) {
        // Approach is spelled out because make_unique cannot deduce a type from a bare braced
        // list.
        auto client = std::make_unique<RawClient>(bridge.port(), RawClient::Approach{.source = source});
        EXPECT_TRUE(ok_reply(client->handshake(hello(server.login_port()))));
        return client;
    };
    auto first = served("127.0.0.2");
    auto second = served("127.0.0.2");
    // The third from that address gets nothing; another address is unaffected.
    const int fd = connect_tcp(bridge.port(), "127.0.0.1", "127.0.0.2");
    const auto refused_peer = local_peer(fd);
    ASSERT_EQ(::send(fd, UPGRADE_REQUEST.data(), UPGRADE_REQUEST.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(UPGRADE_REQUEST.size()));
    EXPECT_EQ(bytes_until_end(fd), 0u);
    ::close(fd);
    const auto line = bridge.wait_for_line(refused_peer + " connection ");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->ends_with(refused_peer + " connection ended: too many connections from 127.0.0.2 (limit 2)"))
        << *line;
    auto other = served("127.0.0.3");
    EXPECT_EQ(scrape_metrics(metrics_port)["quellmarsh_connections_refused_total{reason=\"per_ip_limit\"}"], 1);

    // A connection that ends gives its place back.
    const auto gone = first->peer();
    // The peer is copied first, as reset() destroys the client. Waiting for its closing line keeps
    // the next connection from arriving before the bridge has noticed the end of this one; second
    // still holds the other place.
    first.reset();
    ASSERT_TRUE(bridge.wait_for_line(gone + " connection "));
    auto again = served("127.0.0.2");
}

TEST(PerAddressLimit, FollowsTheAddressAProxyNames) {
    {
        // Every connection here comes from the same TCP address. With a limit of 1, counting that
        // address instead of the header's would already turn away held6.
        Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--proxy-protocol", "--max-connections-per-ip", "1"}});
        UdpServer server;
        // Neither held client sends a hello: a place is taken before the relay handshake.
        RawClient held(bridge.port(), {.before_request = "PROXY TCP4 203.0.113.7 192.0.2.1 1000 8080\r\n"});
        RawClient held6(bridge.port(), {.before_request = "PROXY TCP6 2001:db8:1:2::7 2001:db8::1 1000 8080\r\n"});
        // The same address from another port, the same /64 from another address.
        EXPECT_TRUE(refusal(bridge, nullptr, "PROXY TCP4 203.0.113.7 192.0.2.1 1001 8080\r\n")
                        .ends_with("[203.0.113.7:1001] connection ended: too many connections from 203.0.113.7 (limit 1)"));
        // IPv6 clients are counted by network: 2001:db8:1:2::7 and 2001:db8:1:2::8 share their
        // first four groups, the /64, and the message names that network instead of the single
        // address.
        EXPECT_TRUE(refusal(bridge, nullptr, "PROXY TCP6 2001:db8:1:2::8 2001:db8::1 1000 8080\r\n")
                        .ends_with("[[2001:db8:1:2::8]:1000] connection ended: too many connections from "
                                   "2001:db8:1:2::/64 (limit 1)"));
        // Another address behind the same balancer is served.
        RawClient other(bridge.port(), {.before_request = "PROXY TCP4 203.0.113.8 192.0.2.1 1000 8080\r\n"});
        EXPECT_TRUE(ok_reply(other.handshake(hello(server.login_port()))));
    }
    {
        // Known only from the request: refused right after it is read, still with no bytes.
        Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--trusted-proxy", "127.0.0.1", "--max-connections-per-ip",
                                "1"}});
        RawClient held(bridge.port(), {.extra_headers = "X-Forwarded-For: 198.51.100.7\r\n"});
        const auto line = refusal(bridge, nullptr, {}, "X-Forwarded-For: 198.51.100.7\r\n");
        // The kernel picks the port of the TCP peer, so the check stops at the colon before it.
        EXPECT_NE(line.find("[198.51.100.7 via 127.0.0.1:"), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with("connection ended: too many connections from 198.51.100.7 (limit 1)")) << line;
    }
}

// A flood of connections over an address's limit: past a burst neither the
// accepted nor the closing line of a refused one is written, at most one
// summary a second counts them, and the metrics count every one. However
// the address is learnt, a connection that is let in keeps its lines.
TEST(PerAddressLimit, AFloodOfRefusalsIsSummarisedWhileTheAdmittedKeepTheirLines) {
    constexpr int REFUSED = 500;
    constexpr const char* SOURCE = "127.0.0.2";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string before;   // sent before the upgrade request
        std::string headers;  // in the upgrade request
        std::string client;   // the address counted
    } cases[] = {
        {"the TCP peer", {}, "", "", SOURCE},
        {"a PROXY header", {"--proxy-protocol"}, "PROXY TCP4 203.0.113.7 192.0.2.1 1000 8080\r\n", "", "203.0.113.7"},
        {"a trusted proxy", {"--trusted-proxy", SOURCE}, "", "X-Forwarded-For: 198.51.100.7\r\n", "198.51.100.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--listen", "127.0.0.1:0", "--max-connections-per-ip", "1", "--metrics-listen",
                                      "127.0.0.1:0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Bridge bridge({.args = args});
        const auto metrics_port = bridge.metrics_port();
        UdpServer server;
        RawClient admitted(bridge.port(), {.before_request = c.before, .extra_headers = c.headers, .source = SOURCE});
        ASSERT_TRUE(ok_reply(admitted.handshake(hello(server.login_port()))));
        ASSERT_TRUE(bridge.wait_for_line(" routing to 127.0.0.1"));
        {
            // Its accepted line names the TCP peer and comes before its other lines.
            const auto lines = bridge.lines();
            const auto accepted = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find(" accepted; upgrading to ws") != std::string::npos;
            });
            ASSERT_NE(accepted, lines.end());
            EXPECT_TRUE(accepted->ends_with(admitted.peer() + " accepted; upgrading to ws")) << *accepted;
            const auto routing = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find(" routing to ") != std::string::npos;
            });
            EXPECT_LT(accepted, routing);
            EXPECT_NE(routing->find("[" + c.client), std::string::npos) << *routing;
        }

        const auto request = c.before + upgrade_request(c.headers);
        const auto start = std::chrono::steady_clock::now();
        int unanswered = 0;
        for (int i = 0; i < REFUSED; ++i) {
            const int fd = connect_tcp(bridge.port(), "127.0.0.1", SOURCE);
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            unanswered += bytes_until_end(fd) == 0;
            ::close(fd);
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(unanswered, REFUSED);
        EXPECT_TRUE(eventually([&] {
            return scrape_metrics(metrics_port)["quellmarsh_connections_refused_total{reason=\"per_ip_limit\"}"] ==
                   REFUSED;
        }));

        // Once the flood is over, the next connection brings out what is still held back.
        std::this_thread::sleep_for(1100ms);
        ::close(connect_tcp(bridge.port(), "127.0.0.1", "127.0.0.3"));
        const std::string refused = " connection ended: too many connections from " + c.client + " (limit 1)";
        const std::string kind = "[" + c.client + "] suppressed ";
        const auto accounted = [&] { return bridge.count_lines(refused) + refusals_held_back(bridge, kind); };
        ASSERT_TRUE(eventually([&] { return accounted() == REFUSED; }))
            << bridge.count_lines(refused) << " written, " << refusals_held_back(bridge, kind) << " summarised";
        ASSERT_TRUE(bridge.wait_for_line("[127.0.0.3:"));
        const auto written = bridge.count_lines(refused);
        const auto summaries = bridge.count_lines(kind);
        std::printf("[   info   ] %s: %d refused in %.2f s: %zu written, %zu summaries\n", c.name, REFUSED, took,
                    written, summaries);
        // A burst of ten, renewed at most once a second while the flood lasts.
        EXPECT_LE(written, 10 * (2 + static_cast<std::size_t>(took)));
        EXPECT_LE(summaries, 2 + static_cast<std::size_t>(took));
        EXPECT_EQ(bridge.count_lines(kind + std::to_string(REFUSED - written) + " more refused connections: too many "
                                     "connections from " + c.client + " (limit 1)"),
                  summaries == 1 ? 1u : 0u);
        // Each refusal written has both its lines: the admitted, the refused and the last connection.
        EXPECT_EQ(bridge.count_lines(" accepted; upgrading to ws"), written + 2);
    }
}

}  // namespace
}  // namespace e2e
