#pragma once

#include <array>
#include <string_view>

namespace qm::ws {

// Base64 of a SHA-1 digest: always 28 characters.
using AcceptKey = std::array<char, 28>;

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key, whatever
// that key holds: the digest of the key and the protocol's fixed GUID.
AcceptKey accept_key(std::string_view client_key);

}  // namespace qm::ws
