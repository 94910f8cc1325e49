/*
 * Checks the two allow lists of the bridge: which destination addresses and ports may be reached,
 * and which web origins are accepted. Both work in the same two steps, parsing rules from text and
 * then judging a request against them, so the parser tests pin down the parsed fields and the
 * policy tests the answers. Addresses reach the destination policy as raw bytes, and IPv4-mapped
 * ones are treated as IPv4 on both sides, in rules and in requests. A policy without rules allows
 * everything, which makes it matter that a rule that fails to parse is reported and not just
 * dropped.
 */
#include "policy/destination_policy.hpp"
#include "policy/origin_policy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qm {
namespace {

// An address as the policy takes it: 4 or 16 bytes.
std::vector<std::uint8_t> ip(const char* text) {
    // The length of the result carries the family. An IPv4-mapped address keeps its 16 bytes here,
    // so that the policy itself has to recognise the mapping.
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET, text, bytes.data()) == 1) return {bytes.begin(), bytes.begin() + 4};
    if (::inet_pton(AF_INET6, text, bytes.data()) == 1) return {bytes.begin(), bytes.end()};
    ADD_FAILURE() << "not an address: " << text;
    return {};
}

DestinationPolicy policy_of(std::vector<const char*> targets) {
    std::vector<TargetRule> rules;
    for (const char* t : targets) {
        auto rule = TargetRule::parse(t);
        // A rule that fails to parse is left out below, and if it were the only one, the policy
        // would allow everything. Recording the failure here keeps such a run from passing.
        EXPECT_TRUE(rule.ok()) << t;
        if (rule) rules.push_back(*rule);
    }
    return DestinationPolicy(std::move(rules));
}

TEST(TargetRule, ParsesPrefixesAndPortRanges) {
    struct Case {
        const char* text;
        bool is_v6;
        unsigned length;
        std::uint16_t first, last;
    };
    // Parts left out take their widest or most exact value: no port means 0 to 65535, no prefix
    // length means the single address, and one port is a range of itself. Without brackets, an
    // IPv6 address takes a port only after a prefix length, as colons alone couldn't separate the
    // two. For the mapped rule, the first 96 bits are the mapping, so /104 becomes 104 - 96 = 8.
    const Case cases[] = {
        {"203.0.113.7", false, 32, 0, 65535},
        {"203.0.113.0/24:9000-9010", false, 24, 9000, 9010},
        {"203.0.113.0/24", false, 24, 0, 65535},
        {"10.1.2.3:9000", false, 32, 9000, 9000},
        {"0.0.0.0/0", false, 0, 0, 65535},
        {"[2001:db8::]/48:9000", true, 48, 9000, 9000},
        {"[::1]:9000-9001", true, 128, 9000, 9001},
        {"[::1]", true, 128, 0, 65535},
        {"2001:db8::/32", true, 32, 0, 65535},
        {"::1", true, 128, 0, 65535},
        {"2001:db8::/32:9000", true, 32, 9000, 9000},
        {"10.0.0.0/00008:00080-09000", false, 8, 80, 9000},
        // Written for IPv4-mapped addresses: the IPv4 rule it means.
        {"[::ffff:10.0.0.0]/104:9000", false, 8, 9000, 9000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto rule = TargetRule::parse(c.text);
        // The fields below are read through the result, so a failed parse has to end the test
        // here.
        ASSERT_TRUE(rule.ok()) << rule.error().one_line();
        EXPECT_EQ(rule->network.is_v6, c.is_v6);
        EXPECT_EQ(rule->network.length, c.length);
        EXPECT_EQ(rule->first_port, c.first);
        EXPECT_EQ(rule->last_port, c.last);
    }
}

TEST(TargetRule, RejectsMalformedTargetsWithAReason) {
    // The reasons are compared in full. Brackets promise IPv6, so an IPv4 address inside them is
    // rejected, and unbracketed text without a second colon is read as IPv4, which is why a host
    // name gives the IPv4 message. A bad prefix length names the range of its own family.
    const std::pair<const char*, const char*> cases[] = {
        {"", "invalid IPv4 address"},
        {"example.com", "invalid IPv4 address"},
        {"10.0.0", "invalid IPv4 address"},
        {"10.0.0.1/33", "invalid prefix length (0 to 32)"},
        {"10.0.0.1/", "invalid prefix length (0 to 32)"},
        {"10.0.0.1/-1", "invalid prefix length (0 to 32)"},
        {"[::1]/129", "invalid prefix length (0 to 128)"},
        {"10.0.0.1:", "invalid port"},
        {"10.0.0.1:65536", "invalid port"},
        {"10.0.0.1:9000-", "invalid port"},
        {"10.0.0.1:+9000", "invalid port"},
        // At most five digits, leading zeros included.
        {"10.0.0.1:000080", "invalid port"},
        {"10.0.0.1:80-009000", "invalid port"},
        {"10.0.0.1/000032", "invalid prefix length (0 to 32)"},
        {"10.0.0.1:9010-9000", "port range ends before it starts"},
        {"[::1", "missing ']'"},
        {"[10.0.0.1]:9000", "invalid IPv6 address"},
        {"[::1]9000", "unexpected text after the address"},
    };
    for (const auto& [text, reason] : cases) {
        const auto rule = TargetRule::parse(text);
        // The reason can only be read from a failed parse, so a success has to stop the test
        // before the next line.
        ASSERT_FALSE(rule.ok()) << text;
        EXPECT_EQ(rule.error().one_line(), reason) << text;
    }
}

TEST(DestinationPolicy, AnAddressAndBothPortsMustFallInOneRule) {
    // The last rule has no port and so leaves both ports open, while the other two have ranges
    // that don't overlap. That shows whether a port is matched with the address of its own rule:
    // 7000 belongs to the IPv6 rule and must not open 203.0.113.1.
    const auto policy = policy_of({"203.0.113.0/24:9000-9010", "[2001:db8::]/48:7000", "192.0.2.1"});
    struct Case {
        const char* address;
        std::uint16_t login, world;
        bool allowed;
    };
    const Case cases[] = {
        {"203.0.113.200", 9000, 9010, true},
        {"203.0.113.200", 9000, 9011, false},  // world port outside
        {"203.0.113.200", 8999, 9000, false},  // login port outside
        {"203.0.114.1", 9000, 9001, false},    // next prefix
        {"2001:db8:0:ffff::1", 7000, 7000, true},
        {"2001:db8:1::1", 7000, 7000, false},
        {"192.0.2.1", 1, 65535, true},  // any port
        {"192.0.2.2", 1, 2, false},
        // An IPv4-mapped address is judged as the IPv4 address it carries.
        {"::ffff:203.0.113.5", 9000, 9001, true},
        {"::ffff:198.51.100.1", 9000, 9001, false},
        // A port from one rule and the address from another do not add up.
        {"192.0.2.1", 9000, 9000, true},
        {"203.0.113.1", 7000, 7000, false},
    };
    // Both ends of a range are included: 9000 and 9010 pass for the first rule, 8999 and 9011
    // don't.
    for (const auto& c : cases) {
        EXPECT_EQ(policy.allows(ip(c.address), c.login, c.world), c.allowed)
            << c.address << " " << c.login << "/" << c.world;
    }
}

// Prefixes that end inside a byte, at both edges of the range they cover;
// host bits written in a rule are dropped.
TEST(DestinationPolicy, PrefixesEndingInsideAByteCoverExactlyTheirRange) {
    const auto policy = policy_of({"198.51.100.200/25", "128.0.0.0/1:1", "10.0.0.0/9:2", "[2001:db8::]/33:3",
                                   "[2001:db8::3]/127:4"});
    const struct {
        const char* address;
        std::uint16_t port;
        bool allowed;
    } cases[] = {
        {"198.51.100.128", 9, true},  {"198.51.100.255", 9, true},  {"198.51.100.127", 9, false},
        {"198.51.101.0", 9, false},   {"128.0.0.0", 1, true},       {"255.255.255.255", 1, true},
        {"127.255.255.255", 1, false}, {"10.127.255.255", 2, true},  {"10.128.0.0", 2, false},
        {"2001:db8:7fff:ffff::", 3, true}, {"2001:db8:8000::", 3, false}, {"2001:db8::2", 4, true},
        {"2001:db8::3", 4, true},     {"2001:db8::1", 4, false},    {"2001:db8::4", 4, false},
    };
    // One port serves for both login and world, since only the address range is in question here.
    for (const auto& c : cases) EXPECT_EQ(policy.allows(ip(c.address), c.port, c.port), c.allowed) << c.address;
}

// Allowing every IPv6 address must not let an IPv4 address through in mapped form.
TEST(DestinationPolicy, MappedAddressesCannotSlipPastIpv4Rules) {
    // As raw bytes, a mapped address would match ::/0, since a prefix of length zero compares no
    // bits. It has to be turned into IPv4 before the rules are tried.
    const auto v6_only = policy_of({"::/0"});
    EXPECT_TRUE(v6_only.allows(ip("2001:db8::1"), 1, 2));
    EXPECT_FALSE(v6_only.allows(ip("::ffff:10.0.0.5"), 1, 2));
    EXPECT_FALSE(v6_only.allows(ip("::ffff:127.0.0.1"), 1, 2));

    const auto loopback = policy_of({"127.0.0.0/8"});
    EXPECT_TRUE(loopback.allows(ip("::ffff:127.0.0.1"), 1, 2));
    EXPECT_FALSE(loopback.allows(ip("::1"), 1, 2));
}

TEST(DestinationPolicy, NoRulesAllowsEverything) {
    const DestinationPolicy open;
    EXPECT_FALSE(open.restricts());
    // Without rules the ports aren't checked either, so even port 0 passes.
    EXPECT_TRUE(open.allows(ip("10.0.0.1"), 1, 2));
    EXPECT_TRUE(open.allows(ip("::1"), 0, 65535));
}

TEST(Origin, ParsesSerialisedOrigins) {
    struct Case {
        const char* text;
        Origin origin;
    };
    // Scheme and host are stored in lower case and a missing port is filled in from the scheme,
    // 443 for https and 80 for http, so that equal origins compare equal as plain fields. A scheme
    // without a known default gets port 0. An IPv6 host keeps its brackets.
    const Case cases[] = {
        {"https://game.example.com", {"https", "game.example.com", 443}},
        {"HTTPS://Game.Example.COM:443", {"https", "game.example.com", 443}},
        {"http://localhost:8000", {"http", "localhost", 8000}},
        {"http://127.0.0.1", {"http", "127.0.0.1", 80}},
        {"http://[::1]:8080", {"http", "[::1]", 8080}},
        {"http://[::1]", {"http", "[::1]", 80}},
        {"http://a.example:08080", {"http", "a.example", 8080}},
        {"app://local", {"app", "local", 0}},
    };
    for (const auto& c : cases) {
        const auto origin = Origin::parse(c.text);
        ASSERT_TRUE(origin.ok()) << c.text << ": " << origin.error().one_line();
        EXPECT_EQ(*origin, c.origin) << c.text;
    }
    // An origin has no path, so even a lone slash at the end is refused, and so is user
    // information before the host. Port 0 can't be written out, which keeps it free to mean that
    // no default is known. Ports have at most five digits: 08080 parses, 000080 doesn't.
    for (const char* bad : {"", "null", "game.example.com", "https://", "https://a.example/", "https://a.example:",
                            "https://a.example:0", "https://a.example:65536",
                            "https://a.example:000080", "https://user@a.example",
                            "https://a b.example", "1http://a.example"}) {
        EXPECT_FALSE(Origin::parse(bad).ok()) << bad;
    }
}

TEST(OriginPolicy, MatchesSchemeAndHostWithoutCaseAndPortWithDefaults) {
    // The results are used without a check because the previous test has already parsed both
    // texts.
    const OriginPolicy policy({*Origin::parse("https://game.example.com"), *Origin::parse("http://localhost:8000")});
    ASSERT_TRUE(policy.restricts());
    const std::pair<const char*, bool> cases[] = {
        {"https://game.example.com", true},
        {"https://GAME.example.com:443", true},
        {"HTTPS://game.example.com", true},
        {"http://game.example.com", false},       // scheme
        {"https://game.example.com:8443", false},  // port
        {"https://evil.example.com", false},
        {"https://game.example.com.evil.example", false},
        {"http://localhost:8000", true},
        {"http://localhost", false},
        {"null", false},  // an opaque origin matches none
        {"", false},
    };
    for (const auto& [header, allowed] : cases) EXPECT_EQ(policy.allows(header), allowed) << header;
    // With no origins listed there is no restriction, as with the destination rules.
    EXPECT_TRUE(OriginPolicy().allows("https://anything.example"));
}

}  // namespace
}  // namespace qm
