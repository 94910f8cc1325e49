/*
 * Reads a peer's SETTINGS payload and builds the bytes this side sends on its control stream.
 * Parsing walks identifier and value pairs, rejects forbidden or repeated identifiers, and fills a
 * Settings that starts from its defaults. The two control stream encoders differ only in their
 * list of settings and share one helper, which puts the stream type ahead of the frame. A GOAWAY
 * is a bare frame, to be sent after that opening.
 */
#include "http3/settings.hpp"

#include "http3/h3_frame.hpp"
#include "http3/varint.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace qm::h3 {

namespace {

// Identifiers seen so far, for the duplicate check: a peer sends a handful,
// and the frame's bound keeps the count small.
constexpr std::size_t MAX_SETTINGS = 512;

Fault settings_fault(std::string_view reason) { return Fault{ErrorCode::settings_error, reason}; }

// The payload is built apart because its length goes ahead of it in the frame. The stream type
// stands outside any frame and is written once per stream.
std::vector<std::uint8_t> control_stream(std::span<const std::pair<std::uint64_t, std::uint64_t>> settings) {
    std::vector<std::uint8_t> payload;
    for (const auto& [id, value] : settings) {
        append_varint(payload, id);
        append_varint(payload, value);
    }
    std::vector<std::uint8_t> out;
    append_varint(out, uni_stream_type::control);
    append_frame(out, frame_type::settings, payload);
    return out;
}

}  // namespace

Outcome<Settings> parse_settings(std::span<const std::uint8_t> payload) {
    Settings settings;
    std::vector<std::uint64_t> seen;
    while (!payload.empty()) {
        const auto id = read_varint(payload);
        // A pair cut short is a malformed frame, not a bad setting, hence the different error
        // code.
        if (!id) return Fault{ErrorCode::frame_error, "SETTINGS cut inside an identifier"};
        payload = payload.subspan(id->size);
        const auto value = read_varint(payload);
        if (!value) return Fault{ErrorCode::frame_error, "SETTINGS cut inside a value"};
        payload = payload.subspan(value->size);

        if (id->value >= 0x02 && id->value <= 0x05) return settings_fault("HTTP/2 setting in SETTINGS");
        // Comes before the switch so that unknown identifiers are held to the same rule as known
        // ones.
        if (std::find(seen.begin(), seen.end(), id->value) != seen.end()) return settings_fault("setting sent twice");
        // Bounds the linear search above: 512 different identifiers pass and the 513th is refused.
        if (seen.size() == MAX_SETTINGS) return Fault{ErrorCode::excessive_load, "too many settings"};
        seen.push_back(id->value);

        // Leaves the target alone and returns false for 2 or more, so the caller can name the
        // setting in its fault.
        const auto boolean = [&](bool& to) -> bool {
            if (value->value > 1) return false;
            to = value->value == 1;
            return true;
        };
        switch (id->value) {
            case setting::qpack_max_table_capacity: settings.qpack_max_table_capacity = value->value; break;
            case setting::qpack_blocked_streams: settings.qpack_blocked_streams = value->value; break;
            case setting::enable_connect_protocol:
                if (!boolean(settings.enable_connect_protocol)) return settings_fault("extended CONNECT setting not 0 or 1");
                break;
            case setting::h3_datagram:
                if (!boolean(settings.h3_datagram)) return settings_fault("H3 datagram setting not 0 or 1");
                break;
            case setting::webtransport_draft02:
                if (!boolean(settings.webtransport_draft02)) return settings_fault("WebTransport enable setting not 0 or 1");
                break;
            // Stored in an optional, so a peer that sent 0 can be told from one that sent nothing.
            case setting::webtransport_max_sessions: settings.webtransport_max_sessions = value->value; break;
            case setting::wt_max_sessions: settings.wt_max_sessions = value->value; break;
            default: break;  // unknown or reserved: ignored
        }
    }
    return settings;
}

std::vector<std::uint8_t> encode_server_control_stream(std::uint64_t max_sessions) {
    // The array size must match the list: a spare element would go out as a setting with
    // identifier 0 and value 0.
    const std::array<std::pair<std::uint64_t, std::uint64_t>, 7> settings{{
        {setting::qpack_max_table_capacity, 0},
        {setting::qpack_blocked_streams, 0},
        {setting::enable_connect_protocol, 1},
        {setting::h3_datagram, 1},
        {setting::webtransport_draft02, 1},
        {setting::webtransport_max_sessions, max_sessions},
        {setting::wt_max_sessions, max_sessions},
    }};
    return control_stream(settings);
}

// Leaves out the QPACK settings and extended CONNECT, so parse_settings() on the other side keeps
// their defaults of 0 and false.
std::vector<std::uint8_t> encode_client_control_stream(std::uint64_t max_sessions) {
    const std::array<std::pair<std::uint64_t, std::uint64_t>, 4> settings{{
        {setting::h3_datagram, 1},
        {setting::webtransport_draft02, 1},
        {setting::webtransport_max_sessions, max_sessions},
        {setting::wt_max_sessions, max_sessions},
    }};
    return control_stream(settings);
}

// `stream_id` has to be below 2^62 to fit a varint. Only the `size` bytes written go into the
// frame, not the whole array.
std::vector<std::uint8_t> encode_goaway(std::uint64_t stream_id) {
    std::array<std::uint8_t, MAX_VARINT_BYTES> id{};
    const std::size_t size = write_varint(stream_id, id);
    std::vector<std::uint8_t> out;
    append_frame(out, frame_type::goaway, std::span<const std::uint8_t>(id.data(), size));
    return out;
}

}  // namespace qm::h3
