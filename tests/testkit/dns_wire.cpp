/*
 * Reads the question of a DNS query and builds the reply. read_dns_question() walks the labels and
 * gives the lowercased name, the type and the offset where the question ends. dns_reply() copies
 * up to that offset, so it needs the same packet the question came from.
 */
#include "testkit/dns_wire.hpp"

#include <cctype>

namespace testkit {

namespace {

constexpr std::size_t HEADER = 12;

std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) << 8 | static_cast<std::uint8_t>(bytes[at + 1]));
}

void put_u16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

}  // namespace

std::optional<DnsQuestion> read_dns_question(std::string_view packet) {
    // Refuses a packet shorter than the header, a reply (top bit of byte 2 set) and any question
    // count but one.
    if (packet.size() < HEADER || (static_cast<std::uint8_t>(packet[2]) & 0x80) != 0 || read_u16(packet, 4) != 1)
        return std::nullopt;
    DnsQuestion q;
    std::size_t at = HEADER;
    for (int labels = 0;; ++labels) {
        if (labels == 128 || at >= packet.size()) return std::nullopt;
        const std::size_t length = static_cast<std::uint8_t>(packet[at++]);
        if (length == 0) break;
        if (length > 63 || at + length > packet.size()) return std::nullopt;  // no compression in a question
        if (!q.name.empty()) q.name += '.';
        for (std::size_t i = 0; i < length; ++i)
            q.name += static_cast<char>(std::tolower(static_cast<unsigned char>(packet[at + i])));
        at += length;
    }
    if (at + 4 > packet.size()) return std::nullopt;
    q.type = read_u16(packet, at);
    q.end = at + 4;
    return q;
}

std::string dns_reply(std::string_view query, const DnsQuestion& question,
                      std::optional<std::array<std::uint8_t, 4>> address) {
    // Another type, or no address, gets a successful reply with no answers.
    const bool answered = question.type == DNS_TYPE_A && address;
    std::string reply(query.substr(0, 2));  // the id
    reply += static_cast<char>(0x84 | (query[2] & 0x01));  // QR, AA, the query's RD
    reply += static_cast<char>(0x80);                      // RA, NOERROR
    put_u16(reply, 1);
    put_u16(reply, answered ? 1 : 0);
    put_u16(reply, 0);
    put_u16(reply, 0);
    // Name, type and class are copied from the query, so the name keeps its original case.
    reply += query.substr(HEADER, question.end - HEADER);
    if (answered) {
        // The top two bits mark a pointer; the rest, 0x00c, is offset 12, where the name begins.
        put_u16(reply, 0xc00c);  // the question's name
        put_u16(reply, DNS_TYPE_A);
        put_u16(reply, 1);  // IN
        put_u16(reply, 0);
        put_u16(reply, 60);  // TTL
        put_u16(reply, 4);
        reply.append(reinterpret_cast<const char*>(address->data()), address->size());
    }
    return reply;
}

}  // namespace testkit
