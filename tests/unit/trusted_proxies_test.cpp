/*
 * Checks how IpPrefix turns text into a network and how TrustedProxies uses a list of such
 * networks to decide on an address. Parsing drops host bits and turns IPv4-mapped prefixes into
 * IPv4 ones, so different spellings compare equal. Lookups take raw address bytes, made by ip(),
 * or a SocketAddress.
 */
#include "policy/ip_prefix.hpp"
#include "policy/trusted_proxies.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace qm {
namespace {

std::vector<std::uint8_t> ip(const char* text) {
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET, text, bytes.data()) == 1) return {bytes.begin(), bytes.begin() + 4};
    if (::inet_pton(AF_INET6, text, bytes.data()) == 1) return {bytes.begin(), bytes.end()};
    // Marks the test as failed but lets it run on with an empty address.
    ADD_FAILURE() << "not an address: " << text;
    return {};
}

TEST(IpPrefix, ParsesAddressesAndPrefixesWithoutPorts) {
    struct Case {
        const char* text;
        const char* same_as;  // the prefix it must equal
        bool is_v6;
        unsigned length;
    };
    // The mapped prefix loses the 96 bits in front of the IPv4 part: 104 - 96 = 8.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1/32", false, 32},
        {"10.0.0.0/8", "10.0.0.0/8", false, 8},
        {"10.1.2.3/8", "10.0.0.0/8", false, 8},  // host bits dropped
        {"0.0.0.0/0", "0.0.0.0/0", false, 0},
        {"[fd00::]/8", "fd00::/8", true, 8},
        {"fd12:3456::1/8", "fd00::/8", true, 8},
        {"::1", "[::1]/128", true, 128},
        {"[::1]", "::1/128", true, 128},
        // Written for IPv4-mapped addresses: the IPv4 prefix it means.
        {"[::ffff:10.0.0.0]/104", "10.0.0.0/8", false, 8},
        {"::ffff:192.0.2.7", "192.0.2.7", false, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto prefix = IpPrefix::parse(c.text);
        // Stops before the prefix is used, as a failed parse has none.
        ASSERT_TRUE(prefix.ok()) << prefix.error().one_line();
        EXPECT_EQ(prefix->is_v6, c.is_v6);
        EXPECT_EQ(prefix->length, c.length);
        EXPECT_EQ(*prefix, *IpPrefix::parse(c.same_as));
    }
}

TEST(IpPrefix, RejectsMalformedPrefixesWithAReason) {
    // The reason depends on where reading stops: a space after /8 spoils the length, while a colon
    // there is taken for a port.
    const std::pair<const char*, const char*> cases[] = {
        {"", "invalid IPv4 address"},
        {"localhost", "invalid IPv4 address"},
        {"10.0.0", "invalid IPv4 address"},
        {"10.0.0.0/33", "invalid prefix length (0 to 32)"},
        {"10.0.0.0/", "invalid prefix length (0 to 32)"},
        {"10.0.0.0/8 ", "invalid prefix length (0 to 32)"},
        {"[fd00::]/129", "invalid prefix length (0 to 128)"},
        {"[fd00::]/x", "invalid prefix length (0 to 128)"},
        {"[fd00::", "missing ']'"},
        {"[10.0.0.1]", "invalid IPv6 address"},
        {"fd00::%1", "invalid IPv6 address"},
        // A trusted proxy is a network, not a socket address.
        {"10.0.0.1:80", "unexpected port"},
        {"10.0.0.0/8:80", "unexpected port"},
        {"[::1]:80", "unexpected port"},
        {"fd00::/8:80", "unexpected port"},
        {"[::1]x", "unexpected text after the address"},
        {"10.0.0.1 ", "invalid IPv4 address"},
    };
    for (const auto& [text, reason] : cases) {
        const auto prefix = IpPrefix::parse(text);
        ASSERT_FALSE(prefix.ok()) << text;
        EXPECT_EQ(prefix.error().one_line(), reason) << text;
    }
}

TEST(TrustedProxies, ContainsExactlyTheAddressesOfItsPrefixes) {
    std::vector<IpPrefix> prefixes;
    for (const char* text : {"127.0.0.1", "10.0.0.0/8", "[fd00::]/8", "192.0.2.128/25"})
        prefixes.push_back(*IpPrefix::parse(text));
    const TrustedProxies trusted(std::move(prefixes));
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.2", false},
        {"10.0.0.0", true},
        {"10.255.255.255", true},
        {"11.0.0.0", false},
        {"9.255.255.255", false},
        {"192.0.2.128", true},
        {"192.0.2.127", false},
        {"fd00::1", true},
        {"fdff:ffff::1", true},
        {"fe00::1", false},
        {"::1", false},
        // The mapped form of a trusted IPv4 address is trusted, and nothing else.
        {"::ffff:10.1.2.3", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:11.0.0.1", false},
        {"::10.1.2.3", false},
    };
    for (const auto& [address, contained] : cases) EXPECT_EQ(trusted.contains(ip(address)), contained) << address;

    // The port plays no part in the lookup.
    SocketAddress with_port = *SocketAddress::parse("10.1.2.3:4711");
    EXPECT_TRUE(trusted.contains(with_port));
    // With no prefixes given, not even loopback is trusted.
    EXPECT_FALSE(TrustedProxies().contains(ip("127.0.0.1")));
    EXPECT_TRUE(TrustedProxies().empty());
}

}  // namespace
}  // namespace qm
