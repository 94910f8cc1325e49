#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::uint32_t PROTOCOL_VERSION = 1;

struct ClientHello {
    std::uint32_t v = 0;
    std::string host;
    std::uint16_t login_port = 0;
    std::optional<std::uint16_t> world_port;  // null and missing are both absent
    // The token of a session to take over; a bearer secret, never logged.
    std::optional<std::string> resume = {};

    friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

// Whether "resume" is a member of the hello or, as any unknown key, skipped:
// a bridge that keeps no sessions reads hellos exactly as before.
enum class ResumeMember { skipped, read };

// Reads the first message's text. Faults carry " at line L column C".
// "resume" is read as "host" is, in the object form only.
Result<ClientHello> read_client_hello(std::string_view text, ResumeMember resume = ResumeMember::skipped);

struct PortPair {
    std::uint16_t login_port;
    std::uint16_t world_port;

    friend bool operator==(const PortPair&, const PortPair&) = default;
};

// The checks in their fixed order; derives a missing world port from the offset.
Result<PortPair> validate_hello(const ClientHello& hello, std::int32_t default_world_port_offset);

struct ServerHello {
    std::uint32_t v = PROTOCOL_VERSION;
    bool success = false;  // the "ok" member
    std::optional<std::string> ip;
    std::optional<std::uint16_t> login_port;
    std::optional<std::uint16_t> world_port;
    std::optional<std::string> resume;  // the token that takes this session over
    std::optional<std::string> error;

    // ip_text is the address's standard text form (RFC 5952 for IPv6).
    static ServerHello ok(std::string ip_text, std::uint16_t login_port, std::uint16_t world_port,
                          std::optional<std::string> resume_token = {});
    static ServerHello err(std::string failure_text);
};

// Compact JSON: fixed member order, absent members left out, no whitespace.
std::string to_json(const ServerHello& hello);

}  // namespace qm
