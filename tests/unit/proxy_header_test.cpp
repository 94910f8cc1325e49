/*
 * Checks read_proxy_header, which reads a PROXY protocol header from the front of the bytes
 * received so far and answers done, need_more or fail. v2() and the block constants build binary
 * headers, and version 1 lines are written out as text. One table of valid headers serves two
 * tests: each is read whole with a request behind it, then cut at every length. The invalid ones
 * go through expect_fails_alike, which also replays each cut. Reads here share no state: every
 * call gets all the bytes from the first one again.
 */
#include "protocol/proxy_header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {
namespace {

using namespace std::string_literals;
using Status = ProxyHeaderRead::Status;
using Kind = ProxyHeader::Kind;

// The limit given to the reader wherever the limit itself is not under test. It is far above the
// valid headers here but below what the 16-bit length field can announce: 0xffff means 16 + 65535
// = 65551 bytes, which must fail as too long.
constexpr std::size_t MAX_BYTES = 16 * 1024;

// Twelve bytes with a NUL in the middle. The s suffix keeps that NUL and what follows it; built
// from a plain char pointer, the string would end after four bytes.
const std::string V2_SIGNATURE = "\r\n\r\n\0\r\nQUIT\n"s;

// A version 2 header: its two fixed bytes and the block behind the length.
std::string v2(std::uint8_t version_command, std::uint8_t family_transport, const std::string& block) {
    // The signature, the two bytes and the length make 16 bytes before the block, so a header with
    // V4_BLOCK is 16 + 12 = 28 bytes long.
    std::string header = V2_SIGNATURE;
    header += static_cast<char>(version_command);
    header += static_cast<char>(family_transport);
    // The length goes out high byte first and counts the block alone: 112 bytes give 0x00 0x70.
    // Only 16 bits are written, so a block above 65535 bytes would get a wrong length.
    header += static_cast<char>(block.size() >> 8);
    header += static_cast<char>(block.size() & 0xff);
    return header + block;
}

// Takes int so that values above 127, such as 0xdc, can stand in the braces; as char, they could
// be refused as narrowing where char is signed.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out += static_cast<char>(v);
    return out;
}

// Both addresses come first, then both ports, high byte first: 0xdc 0x04 is 220 * 256 + 4 = 56324.
// These 12 bytes are the least an IPv4 block may have, and the test of short blocks cuts off just
// one.
const std::string V4_BLOCK = bytes({192, 0, 2, 1, 198, 51, 100, 2, 0xdc, 0x04, 0x01, 0xbb});  // ports 56324, 443
// The same order with 16-byte addresses: 16 + 16 + 2 + 2 = 36 bytes, the least for IPv6.
const std::string V6_BLOCK = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                    0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2,
                                    0xff, 0xff, 0x00, 0x00});  // ports 65535, 0
// Two TLVs, as a balancer adds them: an ALPN and a NOOP.
const std::string TLVS = bytes({0x01, 0x00, 0x02, 'h', '2', 0x04, 0x00, 0x00});

// The longest line: UNKNOWN with both addresses and ports at their widest.
const std::string LONGEST_V1 =
    "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";

// A valid header and what reading it must give.
struct Accepted {
    // Holds the header and nothing behind it, because its size is also the length the reader must
    // report.
    std::string header;
    Kind kind;
    int version;
    // Null for a local header, which names no peer; the test must look at the kind before it
    // compares.
    const char* source;  // SocketAddress::to_string(), with `proxied`
    const char* destination;
};

// Covers both versions. After UNKNOWN, whatever comes before the CRLF is ignored, even a NUL, a
// lone CR or a lone LF. In version 2 the high half of the first byte is the version and the low
// half the command, so 0x21 is proxied and 0x20 local. The second byte has the family in its high
// half, 1 for IPv4 and 2 for IPv6, and the transport in its low half. TLVs behind the addresses
// count towards the length but change nothing else.
std::vector<Accepted> accepted_headers() {
    return {
        {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\n", Kind::proxied, 1, "192.0.2.1:56324", "198.51.100.2:443"},
        {"PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", Kind::proxied, 1, "0.0.0.0:0", "255.255.255.255:65535"},
        {"PROXY TCP6 2001:db8::1 2001:DB8::2 1 65535\r\n", Kind::proxied, 1, "[2001:db8::1]:1", "[2001:db8::2]:65535"},
        {"PROXY TCP6 ::ffff:192.0.2.1 ::1 8080 9\r\n", Kind::proxied, 1, "[::ffff:192.0.2.1]:8080", "[::1]:9"},
        {"PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
         Kind::proxied, 1, "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535",
         "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"},
        {"PROXY UNKNOWN\r\n", Kind::local, 1, nullptr, nullptr},
        {"PROXY UNKNOWN 192.0.2.1 198.51.100.2 56324 443\r\n", Kind::local, 1, nullptr, nullptr},
        {"PROXY UNKNOWN  any\x01thing\0 at\rall\n\r\n"s, Kind::local, 1, nullptr, nullptr},
        {LONGEST_V1, Kind::local, 1, nullptr, nullptr},
        {v2(0x21, 0x11, V4_BLOCK), Kind::proxied, 2, "192.0.2.1:56324", "198.51.100.2:443"},
        {v2(0x21, 0x21, V6_BLOCK), Kind::proxied, 2, "[2001:db8::1]:65535", "[2001:db8::2]:0"},
        {v2(0x21, 0x11, V4_BLOCK + TLVS), Kind::proxied, 2, "192.0.2.1:56324", "198.51.100.2:443"},
        {v2(0x21, 0x21, V6_BLOCK + TLVS), Kind::proxied, 2, "[2001:db8::1]:65535", "[2001:db8::2]:0"},
        // LOCAL: the balancer's own health check; whatever block it has is skipped.
        {v2(0x20, 0x00, ""), Kind::local, 2, nullptr, nullptr},
        {v2(0x20, 0x11, V4_BLOCK), Kind::local, 2, nullptr, nullptr},
        {v2(0x20, 0x31, TLVS), Kind::local, 2, nullptr, nullptr},
    };
}

TEST(ProxyHeader, ReadsEveryFormAndTakesOnlyItsOwnBytes) {
    // Ties the literal to the reader's own constant: 14 + 39 + 1 + 39 + 1 + 5 + 1 + 5 + 2 = 107
    // bytes. The cases for lines that are one byte too long are built around this size.
    ASSERT_EQ(LONGEST_V1.size(), MAX_PROXY_V1_BYTES);
    // Has CRLFs of its own, so a reader that looked for the last line end instead of the first
    // would report too great a length.
    const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    for (const auto& c : accepted_headers()) {
        SCOPED_TRACE(testing::PrintToString(c.header));
        // The joined string is gone after this statement, so the checks below need a result that
        // keeps no view of its input.
        const auto read = read_proxy_header(c.header + request, MAX_BYTES);
        ASSERT_EQ(read.status, Status::done) << read.error;
        // The caller finds the request at this offset; one byte more or less would damage its
        // first line.
        EXPECT_EQ(read.header.length, c.header.size());
        EXPECT_EQ(read.header.kind, c.kind);
        EXPECT_EQ(read.header.version, c.version);
        // For a local header the expected texts are null, and comparing a std::string with a null
        // pointer is undefined.
        if (c.kind == Kind::proxied) {
            EXPECT_EQ(read.header.source.to_string(), c.source);
            EXPECT_EQ(read.header.destination.to_string(), c.destination);
        }
    }
}

// However the bytes are cut by the reads that bring them, nothing is
// decided before the last one arrives.
TEST(ProxyHeader, NeedsMoreAtEveryCutBeforeTheEnd) {
    for (const auto& c : accepted_headers()) {
        SCOPED_TRACE(testing::PrintToString(c.header));
        // Starts at 0, so empty input must ask for more too, and stops one byte short of the whole
        // header.
        for (std::size_t cut = 0; cut < c.header.size(); ++cut) {
            const auto read = read_proxy_header(std::string_view(c.header).substr(0, cut), MAX_BYTES);
            // This holds for LOCAL headers as well: their block is ignored, but it must have
            // arrived in full before the header is done.
            ASSERT_EQ(read.status, Status::need_more) << "cut at " << cut << ": " << read.error;
        }
        // The last byte alone decides; nothing has to follow the header.
        EXPECT_EQ(read_proxy_header(c.header, MAX_BYTES).status, Status::done);
    }
}

// The whole header fails for `reason`, and so does every cut of it that
// fails at all, from the first of them on: the reason does not depend on how
// the bytes were split into reads.
void expect_fails_alike(const std::string& header, std::string_view reason) {
    // The assertions below return from this helper only, so the trace names the header at fault
    // and the caller's loop goes on with its next case.
    SCOPED_TRACE(testing::PrintToString(header));
    const auto whole = read_proxy_header(header, MAX_BYTES);
    EXPECT_EQ(whole.status, Status::fail);
    EXPECT_EQ(whole.error, reason);
    // Set at the first cut that does not ask for more, and never cleared.
    bool failed = false;
    for (std::size_t cut = 0; cut < header.size(); ++cut) {
        const auto read = read_proxy_header(std::string_view(header).substr(0, cut), MAX_BYTES);
        // Asking for more is fine only until the first failure. With "GET / HTTP/1.1" the empty
        // cut may wait, but "G" already fails, and from there on every longer cut must fail with
        // the same words. A cut that came back as done would stop at the assertion below.
        if (!failed && read.status == Status::need_more) continue;
        failed = true;
        ASSERT_EQ(read.status, Status::fail) << "cut at " << cut;
        ASSERT_EQ(read.error, reason) << "cut at " << cut;
    }
}

// Fields are split by exactly one space, so a doubled space is an empty field and a malformed
// line. Two of the cases for long lines have 108 bytes, one above the limit: 105 bytes of
// LONGEST_V1 plus "f" and CRLF, and the TCP6 line with dotted tails, 11 + 45 + 1 + 45 + 4 + 2.
TEST(ProxyHeader, RefusesMalformedVersion1LinesWithTheirReason) {
    const std::pair<std::string, std::string_view> cases[] = {
        {"PROXY TCP4  192.0.2.1 198.51.100.2 56324 443\r\n", "malformed header"},
        {"PROXY  TCP4 192.0.2.1 198.51.100.2 56324 443\r\n", "malformed header"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2  56324 443\r\n", "malformed header"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 443 \r\n", "malformed header"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 443 80\r\n", "malformed header"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 56324\r\n", "malformed header"},
        {"PROXY TCP4 192.0.2.1\r\n", "malformed header"},
        {"PROXY TCP4\r\n", "malformed header"},
        {"PROXY TCP4 \r\n", "malformed header"},
        {"PROXY \r\n", "malformed header"},
        {"PROXY tcp4 192.0.2.1 198.51.100.2 56324 443\r\n", "malformed header"},
        {"PROXY UDP4 192.0.2.1 198.51.100.2 56324 443\r\n", "malformed header"},
        {"PROXY TCP4\t192.0.2.1 198.51.100.2 56324 443\r\n", "malformed header"},
        {"PROXY UNKNOWNX\r\n", "malformed header"},
        // Line ends other than CRLF.
        {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\n", "malformed header"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\r\n", "malformed header"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\n\r\n", "malformed header"},
        // The first fault names the reason.
        {"PROXY TCP4 192.0.2.1x 198.51.100.2 56324 443\r\r\n", "invalid address"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 0443\n\r\n", "invalid port"},
        // Addresses must be of the family named, written as senders write them.
        {"PROXY TCP4 2001:db8::1 198.51.100.2 56324 443\r\n", "invalid address"},
        {"PROXY TCP6 192.0.2.1 2001:db8::2 56324 443\r\n", "invalid address"},
        {"PROXY TCP6 2001:db8::1 192.0.2.2 56324 443\r\n", "invalid address"},
        {"PROXY TCP4 192.0.2.256 198.51.100.2 56324 443\r\n", "invalid address"},
        {"PROXY TCP4 192.0.2.01 198.51.100.2 56324 443\r\n", "invalid address"},
        {"PROXY TCP4 192.0.2 198.51.100.2 56324 443\r\n", "invalid address"},
        {"PROXY TCP4 localhost 198.51.100.2 56324 443\r\n", "invalid address"},
        {"PROXY TCP6 fe80::1%eth0 ::1 56324 443\r\n", "invalid address"},
        {"PROXY TCP6 2001:db8:::1 ::1 56324 443\r\n", "invalid address"},
        // Ports in plain decimal, 0 to 65535, without leading zeros.
        {"PROXY TCP4 192.0.2.1 198.51.100.2 65536 443\r\n", "invalid port"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 0443\r\n", "invalid port"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 00 443\r\n", "invalid port"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 +1 443\r\n", "invalid port"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 56324 0x1bb\r\n", "invalid port"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 1000000 443\r\n", "invalid port"},
        // No CRLF within the longest line, even with every field valid.
        {LONGEST_V1.substr(0, 105) + "f\r\n", "header too long"},
        {"PROXY UNKNOWN " + std::string(200, 'x') + "\r\n", "header too long"},
        {"PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255 ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255 1 "
         "2\r\n",
         "header too long"},
    };
    // Each of these is also cut at every length, so a fault in the middle of a line must give its
    // reason before the CRLF is there.
    for (const auto& [header, reason] : cases) expect_fails_alike(header, reason);
}

// A fault is reported as soon as the bytes show it: a client that sends no
// header, or a broken one, is not waited for.
TEST(ProxyHeader, FailsAsSoonAsTheBytesShowAFault) {
    // Most of these inputs stop where the fault shows. Sixteen digits are one more than the
    // longest IPv4 text has, and 65536 is over the port range without waiting for the space behind
    // it. The block length 0x0b is 11, one short of the 12 an IPv4 block needs. The literals with
    // a zero byte or a length field carry the s suffix, which keeps a \x00 inside the string.
    const std::pair<std::string, std::string_view> cases[] = {
        {"G", "missing header"},
        {"GET / HTTP/1.1\r\n", "missing header"},
        {"\x16\x03\x01", "missing header"},
        {"PROXY\r", "missing header"},
        {"proxy ", "missing header"},
        {"\r\n\r\n\n", "missing header"},
        {V2_SIGNATURE.substr(0, 11) + "\r", "missing header"},
        {"PROXY TCP5", "malformed header"},
        {"PROXY X", "malformed header"},
        {"PROXY TCP4  ", "malformed header"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 1 2 ", "malformed header"},
        {"PROXY TCP4 192.0.2.1\n", "malformed header"},
        {"PROXY TCP4 2001:", "invalid address"},
        {"PROXY TCP4 1234567890123456", "invalid address"},
        {"PROXY TCP6 ::g", "invalid address"},
        {"PROXY TCP4 192.0.2.300 ", "invalid address"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 65536", "invalid port"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 01", "invalid port"},
        {"PROXY TCP4 192.0.2.1 198.51.100.2 1 2x", "invalid port"},
        {"PROXY UNKNOWN" + std::string(MAX_PROXY_V1_BYTES, ' '), "header too long"},
        {V2_SIGNATURE + "\x11", "unsupported version"},
        {V2_SIGNATURE + "\x23", "unsupported command"},
        {V2_SIGNATURE + "\x21\x31", "unsupported address family"},
        {V2_SIGNATURE + "\x21\x12", "unsupported transport"},
        {V2_SIGNATURE + "\x21\x11\x00\x0b"s, "address block too short"},
        {V2_SIGNATURE + "\x21\x11\xff\xff"s, "header too long"},
    };
    for (const auto& [received, reason] : cases) expect_fails_alike(received, reason);
}

// The checks have an order: a PROXY header with family 0 and an empty block is refused for its
// family, not for its length. The least length depends on the family, so V4_BLOCK, valid under
// 0x11, is too short under 0x21, where 36 bytes are needed.
TEST(ProxyHeader, RefusesVersion2HeadersItCannotUse) {
    const std::pair<std::string, std::string_view> cases[] = {
        {v2(0x11, 0x11, V4_BLOCK), "unsupported version"},
        {v2(0x31, 0x11, V4_BLOCK), "unsupported version"},
        {v2(0x01, 0x11, V4_BLOCK), "unsupported version"},
        {v2(0x22, 0x11, V4_BLOCK), "unsupported command"},
        {v2(0x2f, 0x11, V4_BLOCK), "unsupported command"},
        // PROXY must say where from: UNSPEC is for LOCAL only.
        {v2(0x21, 0x00, ""), "unsupported address family"},
        {v2(0x21, 0x01, V4_BLOCK), "unsupported address family"},
        {v2(0x21, 0x31, std::string(216, 'u')), "unsupported address family"},
        {v2(0x21, 0x41, V4_BLOCK), "unsupported address family"},
        {v2(0x21, 0x12, V4_BLOCK), "unsupported transport"},
        {v2(0x21, 0x22, V6_BLOCK), "unsupported transport"},
        {v2(0x21, 0x10, V4_BLOCK), "unsupported transport"},
        {v2(0x21, 0x13, V4_BLOCK), "unsupported transport"},
        // The length must cover both addresses and ports.
        {v2(0x21, 0x11, V4_BLOCK.substr(0, 11)), "address block too short"},
        {v2(0x21, 0x21, V6_BLOCK.substr(0, 35)), "address block too short"},
        {v2(0x21, 0x21, V4_BLOCK), "address block too short"},
        {v2(0x21, 0x11, ""), "address block too short"},
    };
    for (const auto& [header, reason] : cases) expect_fails_alike(header, reason);
}

// The bound counts the whole header; it is judged from the length field,
// before the block arrives.
TEST(ProxyHeader, Version2IsBoundedByTheLimitGiven) {
    // The block has 12 + 100 = 112 bytes, which makes a header of 16 + 112 = 128.
    const std::string block = V4_BLOCK + std::string(100, '\0');
    const std::string header = v2(0x21, 0x11, block);
    // The limit is inclusive: 128 bytes pass a limit of 128.
    EXPECT_EQ(read_proxy_header(header, header.size()).status, Status::done);
    // With a limit of 127 the answer must be fail and not need_more, although no byte of the block
    // is passed in; otherwise a caller would gather a block that can only be refused.
    const auto over = read_proxy_header(std::string_view(header).substr(0, PROXY_V2_FIXED_BYTES), header.size() - 1);
    EXPECT_EQ(over.status, Status::fail);
    EXPECT_EQ(over.error, "header too long");
    // A LOCAL header is bounded the same way.
    EXPECT_EQ(read_proxy_header(v2(0x20, 0x00, block), header.size() - 1).error, "header too long");
}

}  // namespace
}  // namespace qm
