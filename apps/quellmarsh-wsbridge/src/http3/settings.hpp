#pragma once

// The SETTINGS frame and the control stream it opens, with the settings
// that browsers look for before they speak WebTransport.

#include "http3/h3_error.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm::h3 {

namespace setting {
inline constexpr std::uint64_t qpack_max_table_capacity = 0x01;
inline constexpr std::uint64_t qpack_blocked_streams = 0x07;
inline constexpr std::uint64_t enable_connect_protocol = 0x08;
inline constexpr std::uint64_t h3_datagram = 0x33;
inline constexpr std::uint64_t webtransport_draft02 = 0x2b603742;         // "enable", draft 02
inline constexpr std::uint64_t webtransport_max_sessions = 0xc671706a;    // drafts 05 to 07
inline constexpr std::uint64_t wt_max_sessions = 0x14e9cd29;              // later drafts
}  // namespace setting

// Unidirectional stream types.
namespace uni_stream_type {
inline constexpr std::uint64_t control = 0x00;
inline constexpr std::uint64_t push = 0x01;
inline constexpr std::uint64_t qpack_encoder = 0x02;
inline constexpr std::uint64_t qpack_decoder = 0x03;
inline constexpr std::uint64_t webtransport = 0x54;
}  // namespace uni_stream_type

// The values read from a peer's SETTINGS; absent ones as their defaults.
struct Settings {
    std::uint64_t qpack_max_table_capacity = 0;
    std::uint64_t qpack_blocked_streams = 0;
    bool enable_connect_protocol = false;
    bool h3_datagram = false;
    bool webtransport_draft02 = false;
    std::optional<std::uint64_t> webtransport_max_sessions;  // 0xc671706a
    std::optional<std::uint64_t> wt_max_sessions;            // 0x14e9cd29
};

// A SETTINGS frame's payload. Duplicate identifiers, HTTP/2's 0x02 to 0x05
// and a value other than 0 or 1 for the boolean settings are
// H3_SETTINGS_ERROR; unknown identifiers are ignored.
Outcome<Settings> parse_settings(std::span<const std::uint8_t> payload);

// The server's control stream as it opens: stream type 0x00, then SETTINGS
// with QPACK capacity 0 and blocked streams 0, extended CONNECT, H3
// datagrams, WebTransport draft-02 enable and both max-sessions settings.
std::vector<std::uint8_t> encode_server_control_stream(std::uint64_t max_sessions = 1);

// The test client's: stream type 0x00, then SETTINGS with H3 datagrams,
// WebTransport draft-02 enable and both max-sessions settings.
std::vector<std::uint8_t> encode_client_control_stream(std::uint64_t max_sessions = 1);

// A GOAWAY frame (type 0x07) carrying a stream ID, for the control stream.
std::vector<std::uint8_t> encode_goaway(std::uint64_t stream_id);

}  // namespace qm::h3
