#include "policy/trusted_proxies.hpp"
#include "protocol/forwarded_for.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qm {
namespace {

TrustedProxies trusted_proxies() {
    std::vector<IpPrefix> prefixes;
    for (const char* text : {"10.0.0.0/8", "[fd00::]/8"}) prefixes.push_back(*IpPrefix::parse(text));
    return TrustedProxies(std::move(prefixes));
}

// The client as "address" or "address:port", or "error: ..." with the reason.
std::string client(const std::vector<std::string_view>& x_forwarded_for,
                   const std::vector<std::string_view>& forwarded) {
    const auto trusted = trusted_proxies();
    const auto found = forwarded_client(x_forwarded_for, forwarded,
                                        [&](const SocketAddress& address) { return trusted.contains(address); });
    if (!found) return "error: " + found.error().one_line();
    if (found->has_port) return found->address.to_string();
    auto text = found->address.to_string();
    return found->address.is_v6 ? text.substr(1, text.rfind(']') - 1) : text.substr(0, text.rfind(':'));
}

struct Case {
    std::vector<std::string_view> lines;
    std::string client;
};

TEST(ForwardedFor, XForwardedForIsWalkedFromTheRightPastTrustedProxies) {
    const Case cases[] = {
        {{"203.0.113.7"}, "203.0.113.7"},
        {{"203.0.113.7, 10.0.0.1"}, "203.0.113.7"},
        {{"203.0.113.7,10.0.0.2,10.0.0.1"}, "203.0.113.7"},
        // Whatever the client wrote itself stays left of the address its first proxy saw.
        {{"198.51.100.9, 203.0.113.7, 10.0.0.1"}, "203.0.113.7"},
        {{"garbage, unknown, 203.0.113.7, 10.0.0.1"}, "203.0.113.7"},
        {{"10.9.9.9, 203.0.113.7, 10.0.0.1"}, "203.0.113.7"},
        // Every entry trusted: the leftmost is the client.
        {{"10.0.0.3, 10.0.0.2, 10.0.0.1"}, "10.0.0.3"},
        {{"fd00::3"}, "fd00::3"},
        // Several lines are one list, in order.
        {{"198.51.100.9", "203.0.113.7, 10.0.0.1"}, "203.0.113.7"},
        {{"203.0.113.7", "10.0.0.2", "10.0.0.1"}, "203.0.113.7"},
        {{"10.0.0.3, 203.0.113.7", "10.0.0.1"}, "203.0.113.7"},
        // IPv6 bare or in brackets; ports behind IPv4 and bracketed IPv6.
        {{"2001:db8::7, fd00::1"}, "2001:db8::7"},
        {{"[2001:db8::7], [fd00::1]"}, "2001:db8::7"},
        {{"[2001:db8::7]:4711, [fd00::1]:80"}, "[2001:db8::7]:4711"},
        {{"192.0.2.1:4711, 10.0.0.1:80"}, "192.0.2.1:4711"},
        {{"2001:db8::7:4711"}, "2001:db8::7:4711"},  // a bare IPv6 address takes no port
        // Blanks around entries.
        {{" \t203.0.113.7 ,\t10.0.0.1 "}, "203.0.113.7"},
        // A trusted proxy written in IPv4-mapped form is still trusted.
        {{"203.0.113.7, ::ffff:10.0.0.1"}, "203.0.113.7"},
        {{"::ffff:203.0.113.7, 10.0.0.1"}, "::ffff:203.0.113.7"},
    };
    for (const auto& c : cases) EXPECT_EQ(client(c.lines, {}), c.client) << testing::PrintToString(c.lines);
}

// An entry that is not an address, reached before any untrusted one, leaves
// the walk without a client: the proxy stays the peer.
TEST(ForwardedFor, XForwardedForStopsAtTheFirstUnreadableEntry) {
    const Case cases[] = {
        {{"garbage, 10.0.0.1"}, R"(error: unparsable entry "garbage": not an IP address)"},
        {{"unknown"}, R"(error: unparsable entry "unknown": not an IP address)"},
        {{"203.0.113.7, , 10.0.0.1"}, R"(error: unparsable entry "": empty entry)"},
        {{"203.0.113.7,"}, R"(error: unparsable entry "": empty entry)"},
        {{""}, R"(error: unparsable entry "": empty entry)"},
        {{"203.0.113.7", " "}, R"(error: unparsable entry "": empty entry)"},
        {{"203.0.113.7:65536"}, R"(error: unparsable entry "203.0.113.7:65536": invalid port)"},
        {{"203.0.113.7:"}, R"(error: unparsable entry "203.0.113.7:": invalid port)"},
        {{"[2001:db8::7]:x"}, R"(error: unparsable entry "[2001:db8::7]:x": invalid port)"},
        {{"[2001:db8::7"}, R"(error: unparsable entry "[2001:db8::7": not an IP address)"},
        {{"[2001:db8::7]4711"}, R"(error: unparsable entry "[2001:db8::7]4711": not an IP address)"},
        {{"[192.0.2.1]"}, R"(error: unparsable entry "[192.0.2.1]": not an IP address)"},
        {{"fe80::1%eth0"}, R"(error: unparsable entry "fe80::1%eth0": not an IP address)"},
        {{"203.0.113.7 10.0.0.1"}, R"(error: unparsable entry "203.0.113.7 10.0.0.1": not an IP address)"},
        {{"\"203.0.113.7\""}, R"(error: unparsable entry "\"203.0.113.7\"": not an IP address)"},
        // What came from the network is escaped and cut short.
        {{"\x01\x7f\xff\\"}, R"(error: unparsable entry "\x01\x7f\xff\\": not an IP address)"},
        {{std::string_view("1234567890123456789012345678901234567890123456789012345678901234567890")},
         R"(error: unparsable entry "1234567890123456789012345678901234567890123456789012345678901234...": )"
         "not an IP address"},
    };
    for (const auto& c : cases) EXPECT_EQ(client(c.lines, {}), c.client) << testing::PrintToString(c.lines);
}

TEST(ForwardedFor, ForwardedIsReadOnlyWithoutXForwardedFor) {
    EXPECT_EQ(client({"203.0.113.7"}, {"for=198.51.100.1"}), "203.0.113.7");
    EXPECT_EQ(client({}, {"for=198.51.100.1"}), "198.51.100.1");
    EXPECT_EQ(client({}, {}), "error: no X-Forwarded-For or Forwarded header");
}

TEST(ForwardedFor, ForwardedElementsAreWalkedFromTheRight) {
    const Case cases[] = {
        {{"for=192.0.2.60;proto=http;by=203.0.113.43"}, "192.0.2.60"},
        {{"for=192.0.2.43, for=10.0.0.1"}, "192.0.2.43"},
        {{"for=198.51.100.9, for=192.0.2.43, for=10.0.0.1;proto=https"}, "192.0.2.43"},
        {{"for=10.0.0.2, for=10.0.0.1"}, "10.0.0.2"},
        {{"for=198.51.100.9", "for=192.0.2.43;proto=https, for=10.0.0.1"}, "192.0.2.43"},
        {{"for=192.0.2.43", "for=10.0.0.1"}, "192.0.2.43"},
        // Parameter names in any case, values as tokens or quoted strings.
        {{"For=192.0.2.60"}, "192.0.2.60"},
        {{"proto=http;FOR=\"192.0.2.60\""}, "192.0.2.60"},
        {{"for=\"192.0.2.60:4711\""}, "192.0.2.60:4711"},
        {{"for=\"[2001:db8:cafe::17]:4711\", for=\"[fd00::1]\""}, "[2001:db8:cafe::17]:4711"},
        {{"for=\"[2001:db8:cafe::17]\""}, "2001:db8:cafe::17"},
        {{"for=\"\\[2001:db8::1\\]\""}, "2001:db8::1"},
        // An obfuscated port hides the port only.
        {{"for=\"[2001:db8::1]:_p1\""}, "2001:db8::1"},
        {{"for=\"192.0.2.1:_x.y-z\""}, "192.0.2.1"},
        // Blanks around elements and pairs, empty pairs, other parameters.
        {{"  for=192.0.2.60 ; proto=http ,  for=10.0.0.1  "}, "192.0.2.60"},
        {{";for=192.0.2.60;;by=\"[::1]:80\";"}, "192.0.2.60"},
        {{"for=192.0.2.60;host=\"a,b;c\";ext=\"\\\"\""}, "192.0.2.60"},
        // A comma inside a quoted string does not end the element.
        {{"for=\"a,b\", for=192.0.2.60"}, "192.0.2.60"},
        // Unreadable elements left of the client do not matter.
        {{"for=unknown, for=_hidden, garbage, for=192.0.2.60, for=10.0.0.1"}, "192.0.2.60"},
    };
    for (const auto& c : cases) EXPECT_EQ(client({}, c.lines), c.client) << testing::PrintToString(c.lines);
}

TEST(ForwardedFor, ForwardedStopsAtTheFirstUnreadableElement) {
    const Case cases[] = {
        {{"for=unknown, for=10.0.0.1"}, R"(error: unparsable entry "for=unknown": unknown node)"},
        {{"for=\"UNKNOWN:80\""}, R"(error: unparsable entry "for=\"UNKNOWN:80\"": unknown node)"},
        {{"for=_hidden"}, R"(error: unparsable entry "for=_hidden": obfuscated node)"},
        {{"for=\"_gazonk:4711\""}, R"(error: unparsable entry "for=\"_gazonk:4711\"": obfuscated node)"},
        {{"proto=https;by=10.0.0.1"}, R"(error: unparsable entry "proto=https;by=10.0.0.1": no for= parameter)"},
        {{"for=192.0.2.1;for=192.0.2.2"},
         R"(error: unparsable entry "for=192.0.2.1;for=192.0.2.2": repeated for= parameter)"},
        {{"for=\"2001:db8::1\""}, R"(error: unparsable entry "for=\"2001:db8::1\"": IPv6 address without brackets)"},
        {{"for=\"[2001:db8::1]:99999\""}, R"(error: unparsable entry "for=\"[2001:db8::1]:99999\"": invalid port)"},
        {{"for=\"192.0.2.1:\""}, R"(error: unparsable entry "for=\"192.0.2.1:\"": invalid port)"},
        {{"for=\"192.0.2.1:_\""}, R"(error: unparsable entry "for=\"192.0.2.1:_\"": invalid port)"},
        {{"for=\"example.com\""}, R"(error: unparsable entry "for=\"example.com\"": not an IP address)"},
        {{"for=\"a,b\", for=10.0.0.1"}, R"(error: unparsable entry "for=\"a,b\"": not an IP address)"},
        // Where the grammar wants a quoted string.
        {{"for=192.0.2.60:80"}, R"(error: unparsable entry "for=192.0.2.60:80": bad syntax)"},
        {{"for=[2001:db8::1]"}, R"(error: unparsable entry "for=[2001:db8::1]": bad syntax)"},
        {{"for =192.0.2.60"}, R"(error: unparsable entry "for =192.0.2.60": bad syntax)"},
        {{"for=192.0.2.60 proto=http"}, R"(error: unparsable entry "for=192.0.2.60 proto=http": bad syntax)"},
        {{"for="}, R"(error: unparsable entry "for=": bad syntax)"},
        {{"=192.0.2.60"}, R"(error: unparsable entry "=192.0.2.60": bad syntax)"},
        {{"for=\"192.0.2.60\"x"}, R"(error: unparsable entry "for=\"192.0.2.60\"x": bad syntax)"},
        // A broken element still ends at its first comma outside quotes.
        {{"for=192.0.2.60 by=\"a,b\", for=10.0.0.1"},
         R"(error: unparsable entry "for=192.0.2.60 by=\"a,b\"": bad syntax)"},
        {{"for=\"192.0.2.60\x01\""}, R"(error: unparsable entry "for=\"192.0.2.60\x01\"": bad syntax)"},
        // An open quote runs to the end of its line: what a client starts
        // cannot swallow the element a proxy appends and pass for it.
        {{"for=\"192.0.2.1, for=10.0.0.1"}, R"(error: unparsable entry "for=\"192.0.2.1, for=10.0.0.1": bad syntax)"},
        {{"for=192.0.2.60, proto=http"}, R"(error: unparsable entry "proto=http": no for= parameter)"},
        {{"for=192.0.2.60,"}, R"(error: unparsable entry "": empty entry)"},
        {{""}, R"(error: unparsable entry "": empty entry)"},
    };
    for (const auto& c : cases) EXPECT_EQ(client({}, c.lines), c.client) << testing::PrintToString(c.lines);
}

}  // namespace
}  // namespace qm
