// What a connection reads before its upgrade request when it comes through
// load balancers and proxies. The first byte picks the parser:
//   even: the PROXY header reader on the bytes that follow;
//   odd:  the forwarded-client walk; the second byte picks the header
//         (bit 0: X-Forwarded-For or Forwarded) and which addresses are
//         trusted, the rest is header lines separated by LF.
#include "protocol/forwarded_for.hpp"
#include "protocol/proxy_header.hpp"
#include "websocket/upgrade_request.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace qm;

// The bound handed to each read of a PROXY header here, so that whole, cut and extended inputs are
// judged by the same limit.
constexpr std::size_t MAX_BYTES = MAX_UPGRADE_HEADER_BYTES;

// Prints each input byte in hex, so binary input can be rebuilt from the log, then aborts.
[[noreturn]] void fail(std::string_view what, std::string_view input) {
    std::fprintf(stderr, "%.*s\ninput (%zu bytes): ", static_cast<int>(what.size()), what.data(), input.size());
    for (const char c : input) std::fprintf(stderr, "\\x%02x", static_cast<unsigned char>(c));
    std::fprintf(stderr, "\n");
    std::abort();
}

// inet_ntop reads 4 or 16 bytes from the front of the array, by family. The buffer has room for
// the longest IPv6 text and its NUL.
std::string ip_text(const SocketAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(address.is_v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
    return text;
}

// Compares the whole byte array, so for IPv4 the bytes after the fourth must agree as well.
bool same_endpoint(const SocketAddress& a, const SocketAddress& b) {
    return a.is_v6 == b.is_v6 && a.port == b.port && std::equal(a.bytes.begin(), a.bytes.end(), b.bytes.begin());
}

// The header written out again, the way a balancer writes it.
std::string write_v1(const ProxyHeader& header) {
    // A local header carries no addresses to write, so the form without them stands for it.
    if (header.kind == ProxyHeader::Kind::local) return "PROXY UNKNOWN\r\n";
    return fmt::format("PROXY {} {} {} {} {}\r\n", header.source.is_v6 ? "TCP6" : "TCP4", ip_text(header.source),
                       ip_text(header.destination), header.source.port, header.destination.port);
}

// Builds the binary form: signature, version and command, family, two length bytes, then the
// address block.
std::string write_v2(const ProxyHeader& header) {
    // The explicit 12 is needed because the signature holds a NUL, at which a plain C string would
    // end.
    std::string out("\r\n\r\n\0\r\nQUIT\n", 12);
    // Version 2 with the LOCAL command, no family and a length of zero: 16 bytes in all.
    if (header.kind == ProxyHeader::Kind::local) return out + std::string("\x20\x00\x00\x00", 4);
    const std::size_t size = header.source.is_v6 ? 16 : 4;
    out += '\x21';
    // The high half is the address family and the low half the transport: 0x21 is TCP over IPv6,
    // 0x11 TCP over IPv4.
    out += header.source.is_v6 ? '\x21' : '\x11';
    // The high byte of the length, zero because the block size below fits in one byte.
    out += '\0';
    // Two addresses and two ports of 2 bytes: 2 * 4 + 4 = 12 for IPv4, 2 * 16 + 4 = 36 for IPv6.
    out += static_cast<char>(2 * size + 4);
    for (const auto* end : {&header.source, &header.destination})
        out.append(reinterpret_cast<const char*>(end->bytes.data()), size);
    // Both ports follow both addresses, high byte first: 8080 is 0x1F90 and goes out as 1F 90.
    for (const auto* end : {&header.source, &header.destination}) {
        out += static_cast<char>(end->port >> 8);
        out += static_cast<char>(end->port & 0xff);
    }
    return out;
}

// Writes the header in both versions whichever one it came in, so the two parsers are also held to
// the same result. The "GET" behind it shows that the reader stops at the header's end.
void check_round_trip(const ProxyHeader& header, std::string_view input) {
    for (const auto& written : {write_v1(header), write_v2(header)}) {
        const auto again = read_proxy_header(written + "GET", MAX_BYTES);
        if (again.status != ProxyHeaderRead::Status::done) fail("written header not read back", input);
        if (again.header.length != written.size()) fail("written header read to another length", input);
        if (again.header.kind != header.kind) fail("written header reads as another kind", input);
        // Addresses are compared for proxied headers only, as the writers drop them for local
        // ones.
        if (header.kind == ProxyHeader::Kind::proxied &&
            (!same_endpoint(again.header.source, header.source) ||
             !same_endpoint(again.header.destination, header.destination)))
            fail("written header reads to other addresses", input);
    }
}

// Holds each of the reader's three answers to its own rules: a failure is final, a wait for more
// stays within the bounds, and a finished header depends on its own bytes alone.
void check_proxy_header(std::string_view input) {
    using Status = ProxyHeaderRead::Status;
    const auto read = read_proxy_header(input, MAX_BYTES);
    if (read.status == Status::fail) {
        if (read.error.empty()) fail("failure without a reason", input);
        // Final, and named by the first fault: no bytes that follow change it.
        for (const std::string_view more : {"\r\n", " 1 2\r\n", "\0\0\0\0"}) {
            const auto longer = read_proxy_header(std::string(input) + std::string(more), MAX_BYTES);
            if (longer.status != Status::fail || longer.error != read.error)
                fail("a failure undone by more bytes", input);
        }
        return;
    }
    if (read.status == Status::need_more) {
        // With the bound reached the reader must decide, or a connection could keep it waiting
        // without end.
        if (input.size() >= MAX_BYTES) fail("more wanted past the bound", input);
        // Only the text form starts with P, and it has a bound of its own.
        if (input.size() >= MAX_PROXY_V1_BYTES && input.starts_with('P')) fail("v1 line past its bound", input);
        return;
    }
    const auto& header = read.header;
    if (header.length == 0 || header.length > input.size()) fail("length outside the input", input);
    if (header.version == 1 ? header.length > MAX_PROXY_V1_BYTES : header.length > MAX_BYTES)
        fail("header longer than its bound", input);
    if (header.kind == ProxyHeader::Kind::proxied && header.source.is_v6 != header.destination.is_v6)
        fail("addresses of two families", input);

    // Decided by its own bytes: the same without what follows, and nothing
    // decided before the last of them.
    const auto exact = read_proxy_header(input.substr(0, header.length), MAX_BYTES);
    if (exact.status != Status::done || exact.header.length != header.length ||
        !same_endpoint(exact.header.source, header.source) ||
        !same_endpoint(exact.header.destination, header.destination))
        fail("what follows the header changed it", input);
    std::vector<std::size_t> cuts;
    // Short headers are cut at every length. Longer ones are sampled, because each cut is another
    // full parse.
    if (header.length <= 128) {
        cuts.resize(header.length);
        std::iota(cuts.begin(), cuts.end(), std::size_t{0});
    } else {
        // The small cuts lie around the ends of the 12-byte signature and the 16-byte fixed part
        // of version 2. All are below the length, which is over 128 here.
        cuts = {0, 1, 11, 12, 13, 15, 16, 17, header.length / 2, header.length - 1};
    }
    for (const auto cut : cuts)
        if (read_proxy_header(input.substr(0, cut), MAX_BYTES).status != Status::need_more)
            fail("decided before the header was whole", input);

    check_round_trip(header, input);
}

// The text a forwarded node is written in, for each header.
std::string x_forwarded_for_text(const ForwardedNode& node) {
    const auto ip = ip_text(node.address);
    // Without a port an IPv6 address stands bare. With one it needs brackets, or the port would
    // read as another group of the address.
    if (!node.has_port) return ip;
    return node.address.is_v6 ? fmt::format("[{}]:{}", ip, node.address.port)
                              : fmt::format("{}:{}", ip, node.address.port);
}

// The value is quoted because colons and brackets may not stand in a bare token. IPv6 is bracketed
// even without a port.
std::string forwarded_text(const ForwardedNode& node) {
    const auto ip = ip_text(node.address);
    const auto host = node.address.is_v6 ? "[" + ip + "]" : ip;
    return node.has_port ? fmt::format("for=\"{}:{}\"", host, node.address.port) : fmt::format("for=\"{}\"", host);
}

// Compares pointers, not contents: the part must be a view into the same buffer, and a copy with
// equal text fails.
bool is_inside(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void check_forwarded(std::uint8_t selector, std::string_view text) {
    const bool use_xff = (selector & 1) == 0;
    std::vector<std::string_view> lines;
    // Splits at each newline and keeps empty lines, so n newlines give n + 1 lines and an empty
    // text gives one. At the last line npos serves as the count and takes the rest.
    for (std::size_t start = 0;;) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const std::vector<std::string_view> none;
    const auto& xff = use_xff ? lines : none;
    const auto& fwd = use_xff ? none : lines;

    // Which addresses are trusted: every one, or a pattern that the selector picks.
    const auto is_trusted = [selector](const SocketAddress& address) {
        // The top bit trusts every address, which drives the walk to the leftmost entry.
        if (selector & 0x80) return true;
        const auto ip = address.ip();
        const unsigned sum = std::accumulate(ip.begin(), ip.end(), 0u);
        // The shift drops the bit that picked the header. A sum of 380 with selector 2 gives 381,
        // divisible by 3, so that address is untrusted. The answer must stay the same for an
        // address, since the walk is repeated below.
        return (sum + (selector >> 1)) % 3 != 0;
    };

    const auto entries = forwarding_entries(xff, fwd);
    if (use_xff) {
        std::size_t commas = 0;
        // Every line yields one entry more than its commas, empty entries included: "a,,b" counts
        // as three.
        for (const auto line : lines) commas += static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));
        if (entries.size() != commas + lines.size()) fail("X-Forwarded-For entries miscounted", text);
    }
    if (entries.empty()) fail("a header with no entries", text);
    const char* previous_end = text.data();
    for (const auto& entry : entries) {
        if (!is_inside(entry.text, text)) fail("entry text outside the input", text);
        // Entries run left to right without overlap, in the order the walk from the right relies
        // on.
        if (entry.text.data() < previous_end) fail("entries out of order", text);
        previous_end = entry.text.data() + entry.text.size();
        if (!entry.text.empty() && (entry.text.front() == ' ' || entry.text.back() == ' '))
            fail("entry text not trimmed", text);
        // Exactly one of the two must be present: a node, or a problem saying why there is none.
        if (entry.node.has_value() == !entry.problem.empty()) fail("entry both read and not", text);
        if (!entry.node) continue;
        // Written out again, an entry reads as the same node.
        const std::string written = use_xff ? x_forwarded_for_text(*entry.node) : forwarded_text(*entry.node);
        const std::string_view one[] = {written};
        const auto again = use_xff ? forwarding_entries(one, {}) : forwarding_entries({}, one);
        if (again.size() != 1 || !again[0].node || !(*again[0].node == *entry.node))
            fail("a node written out reads differently", text);
    }

    const auto client = forwarded_client(xff, fwd, is_trusted);
    // From the right: every entry passed over must have been read and trusted.
    std::size_t stop = entries.size();
    while (stop > 0 && entries[stop - 1].node && is_trusted(entries[stop - 1].node->address)) --stop;
    // stop - 1 is the entry that halted the walk. If it is unreadable, the client must be an
    // error, even when readable entries stand to its left.
    if (stop > 0 && !entries[stop - 1].node) {
        if (client) fail("a client found past an unreadable entry", text);
        const auto message = client.error().one_line();
        if (!message.starts_with("unparsable entry \"")) fail("unexpected error", message);
        // At most 64 bytes of the entry, each escaped to at most four characters.
        if (message.size() > 320) fail("error not cut short", message);
        if (!std::all_of(message.begin(), message.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
            fail("error not escaped", message);
        return;
    }
    if (!client) fail("no client where the walk has one", text);
    // With three entries and only the last trusted, stop is 2 and the client is entry 1. With all
    // trusted, stop is 0 and entry 0 is taken.
    const std::size_t expected = stop > 0 ? stop - 1 : 0;  // the first untrusted, or the leftmost
    if (!(*client == *entries[expected].node)) fail("the walk returned another entry", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no byte to pick the parser, and size - 1 would wrap.
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        check_proxy_header(rest);
    } else if (!rest.empty()) {
        // The selector is taken off first, so the header text may be empty; it is then checked as
        // one empty line.
        check_forwarded(static_cast<std::uint8_t>(rest[0]), rest.substr(1));
    }
    return 0;
}
