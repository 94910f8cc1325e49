#pragma once

#include <fmt/format.h>

#include <string>

namespace qm::log {

// Whom a connection's line is about. Text lines open their message with it
// in brackets, "[203.0.113.7 via 10.0.0.2:41000] "; JSON lines give it
// fields of their own, so that nobody has to parse it out of the message.
struct Peer {
    // The TCP peer or the PROXY header's source; beside `client`, the proxy
    // that named it.
    std::string address = {};
    // The client a trusted proxy named; empty when none did.
    std::string client = {};
};

}  // namespace qm::log

// "client via address", or the address alone.
template <>
struct fmt::formatter<qm::log::Peer> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    auto format(const qm::log::Peer& peer, format_context& ctx) const -> format_context::iterator {
        if (peer.client.empty()) return fmt::format_to(ctx.out(), "{}", peer.address);
        return fmt::format_to(ctx.out(), "{} via {}", peer.client, peer.address);
    }
};
