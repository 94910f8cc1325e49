#include "protocol/proxy_header.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

namespace qm {

namespace {

constexpr std::string_view V1_SIGNATURE = "PROXY ";
constexpr std::string_view V2_SIGNATURE{"\r\n\r\n\0\r\nQUIT\n", 12};

constexpr std::string_view MISSING = "missing header";
constexpr std::string_view MALFORMED = "malformed header";
constexpr std::string_view BAD_ADDRESS = "invalid address";
constexpr std::string_view BAD_PORT = "invalid port";
constexpr std::string_view TOO_LONG = "header too long";
constexpr std::string_view BAD_VERSION = "unsupported version";
constexpr std::string_view BAD_COMMAND = "unsupported command";
constexpr std::string_view BAD_FAMILY = "unsupported address family";
constexpr std::string_view BAD_TRANSPORT = "unsupported transport";
constexpr std::string_view SHORT_BLOCK = "address block too short";

// The longest text forms, as inet_ntop writes them at most.
constexpr std::size_t MAX_V4_TEXT = 15;
constexpr std::size_t MAX_V6_TEXT = 45;

ProxyHeaderRead fail(std::string_view why) {
    ProxyHeaderRead read;
    read.status = ProxyHeaderRead::Status::fail;
    read.error = why;
    return read;
}

ProxyHeaderRead done(const ProxyHeader& header) {
    ProxyHeaderRead read;
    read.status = ProxyHeaderRead::Status::done;
    read.header = header;
    return read;
}

// What has arrived agrees with `signature` as far as it goes.
bool agrees(std::string_view received, std::string_view signature) {
    const auto n = std::min(received.size(), signature.size());
    return received.substr(0, n) == signature.substr(0, n);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The checks below read a field from left to right and name the first fault
// in it, so that the reason does not depend on how the bytes were cut into
// reads. A field cut short by the end of what arrived is judged on what
// more bytes could still make of it.

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

std::string_view address_fault(std::string_view field, bool v6, bool whole, std::uint8_t* out) {
    const std::size_t longest = v6 ? MAX_V6_TEXT : MAX_V4_TEXT;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (is_line_end(c)) return MALFORMED;
        if (i == longest || !(is_digit(c) || c == '.' || (v6 && (is_hex(c) || c == ':')))) return BAD_ADDRESS;
    }
    if (!whole) return {};
    if (field.empty()) return MALFORMED;
    // Dotted quads without leading zeros: inet_pton refuses "192.0.2.01".
    return parse_ip(v6 ? AF_INET6 : AF_INET, field, out) ? std::string_view{} : BAD_ADDRESS;
}

// Decimal from 0 to 65535 without leading zeros, as senders print ports.
std::string_view port_fault(std::string_view field, bool whole, std::uint16_t& port) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        if (is_line_end(c)) return MALFORMED;
        if (!is_digit(c) || (i == 1 && field[0] == '0')) return BAD_PORT;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return BAD_PORT;
    }
    if (!whole) return {};
    if (field.empty()) return MALFORMED;
    port = static_cast<std::uint16_t>(value);
    return {};
}

ProxyHeaderRead read_v1(std::string_view received) {
    const auto window = received.substr(0, MAX_PROXY_V1_BYTES);
    const auto crlf = window.find("\r\n");
    const bool complete = crlf != std::string_view::npos;
    std::string_view line = complete ? window.substr(0, crlf) : window;
    if (!complete && line.ends_with('\r')) line.remove_suffix(1);  // perhaps the first half of the CRLF
    line.remove_prefix(V1_SIGNATURE.size());

    // Called once what arrived is right so far but the CRLF is not there.
    const auto incomplete = [&] {
        return received.size() >= MAX_PROXY_V1_BYTES ? fail(TOO_LONG) : ProxyHeaderRead{};
    };

    const auto word_end = line.find(' ');
    const auto word = line.substr(0, word_end);
    if (word_end == std::string_view::npos && !complete) {
        const bool may_become_word = std::string_view("TCP4").starts_with(word) ||
                                     std::string_view("TCP6").starts_with(word) ||
                                     std::string_view("UNKNOWN").starts_with(word);
        return may_become_word ? incomplete() : fail(MALFORMED);
    }
    ProxyHeader header;
    header.version = 1;
    if (word == "UNKNOWN") {
        if (!complete) return incomplete();
        header.kind = ProxyHeader::Kind::local;
        header.length = crlf + 2;
        return done(header);
    }
    if ((word != "TCP4" && word != "TCP6") || word_end == std::string_view::npos) return fail(MALFORMED);
    const bool v6 = word == "TCP6";

    // Source and destination address, then source and destination port, each
    // behind one space.
    std::string_view rest = line.substr(word_end + 1);
    SocketAddress* const ends[] = {&header.source, &header.destination};
    header.source.is_v6 = header.destination.is_v6 = v6;
    constexpr std::size_t FIELDS = 4;
    for (std::size_t i = 0; i < FIELDS; ++i) {
        const auto end = rest.find(' ');
        const auto field = rest.substr(0, end);
        const bool whole = end != std::string_view::npos || complete;
        const auto fault = i < 2 ? address_fault(field, v6, whole, ends[i]->bytes.data())
                                 : port_fault(field, whole, ends[i - 2]->port);
        if (!fault.empty()) return fail(fault);
        if (!whole) return incomplete();
        // Exactly four fields: a space after the last one is a fault too.
        const bool last = i + 1 == FIELDS;
        if (last != (end == std::string_view::npos)) return fail(MALFORMED);
        if (!last) rest.remove_prefix(end + 1);
    }
    header.kind = ProxyHeader::Kind::proxied;
    header.length = crlf + 2;
    return done(header);
}

ProxyHeaderRead read_v2(std::string_view received, std::size_t max_bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(received[i]); };
    constexpr std::size_t VERSION_COMMAND = 12, FAMILY_TRANSPORT = 13, LENGTH = 14;
    constexpr unsigned LOCAL = 0, PROXY = 1, AF_INET_CODE = 1, AF_INET6_CODE = 2, STREAM = 1;

    // Each byte is judged as soon as it arrives.
    if (received.size() <= VERSION_COMMAND) return {};
    if (byte(VERSION_COMMAND) >> 4 != 2) return fail(BAD_VERSION);
    const unsigned command = byte(VERSION_COMMAND) & 0x0f;
    if (command != LOCAL && command != PROXY) return fail(BAD_COMMAND);
    // LOCAL: the family and the block are for the sender's own use; skipped.
    const bool proxied = command == PROXY;
    if (received.size() <= FAMILY_TRANSPORT) return {};
    const unsigned family = byte(FAMILY_TRANSPORT) >> 4;
    if (proxied && family != AF_INET_CODE && family != AF_INET6_CODE) return fail(BAD_FAMILY);
    if (proxied && (byte(FAMILY_TRANSPORT) & 0x0f) != STREAM) return fail(BAD_TRANSPORT);
    if (received.size() < PROXY_V2_FIXED_BYTES) return {};

    const std::size_t block = std::size_t{byte(LENGTH)} << 8 | byte(LENGTH + 1);
    const bool v6 = family == AF_INET6_CODE;
    const std::size_t address_size = v6 ? 16 : 4;
    if (proxied && block < 2 * address_size + 4) return fail(SHORT_BLOCK);
    const std::size_t total = PROXY_V2_FIXED_BYTES + block;
    if (total > max_bytes) return fail(TOO_LONG);
    if (received.size() < total) return {};

    ProxyHeader header;
    header.version = 2;
    header.length = total;
    header.kind = proxied ? ProxyHeader::Kind::proxied : ProxyHeader::Kind::local;
    if (proxied) {
        // Both addresses, then both ports, in network order; TLVs may follow.
        std::size_t at = PROXY_V2_FIXED_BYTES;
        for (SocketAddress* end : {&header.source, &header.destination}) {
            end->is_v6 = v6;
            for (std::size_t i = 0; i < address_size; ++i) end->bytes[i] = byte(at++);
        }
        for (SocketAddress* end : {&header.source, &header.destination}) {
            end->port = static_cast<std::uint16_t>(byte(at) << 8 | byte(at + 1));
            at += 2;
        }
    }
    return done(header);
}

}  // namespace

ProxyHeaderRead read_proxy_header(std::string_view received, std::size_t max_bytes) {
    if (agrees(received, V1_SIGNATURE))
        return received.size() < V1_SIGNATURE.size() ? ProxyHeaderRead{} : read_v1(received);
    if (agrees(received, V2_SIGNATURE))
        return received.size() < V2_SIGNATURE.size() ? ProxyHeaderRead{} : read_v2(received, max_bytes);
    return fail(MISSING);
}

}  // namespace qm
