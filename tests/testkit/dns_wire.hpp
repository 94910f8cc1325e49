#pragma once

// The few pieces of the DNS wire format a name server of a test needs: the
// question of a query, and an answer to it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testkit {

inline constexpr std::uint16_t DNS_TYPE_A = 1, DNS_TYPE_AAAA = 28;

struct DnsQuestion {
    std::string name;  // lower case, dotted
    std::uint16_t type = 0;
    std::size_t end = 0;  // offset just past QTYPE and QCLASS
};

// The one question of a query; nullopt for a response or anything malformed.
std::optional<DnsQuestion> read_dns_question(std::string_view packet);

// The reply to `query`, authoritative, NOERROR, with the query's id, RD and
// question: one A record of `address` (TTL 60) when the question is for type
// A and there is one, no records otherwise.
std::string dns_reply(std::string_view query, const DnsQuestion& question,
                      std::optional<std::array<std::uint8_t, 4>> address);

}  // namespace testkit
