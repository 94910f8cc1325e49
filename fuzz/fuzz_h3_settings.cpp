// SETTINGS payloads: parsing is total (a value or a fault, never a crash),
// the boolean settings are only ever 0 or 1 once accepted, and what our own
// encoders write for both sides parses back to what they announce.
#include "http3/h3_frame_reader.hpp"
#include "http3/settings.hpp"
#include "http3/varint.hpp"

#include "h3_fuzz.hpp"

#include <algorithm>
#include <vector>

namespace {

using namespace qm::h3;

// The identifiers in a payload that parsed: none twice, none of HTTP/2's.
void check_identifiers(std::span<const std::uint8_t> payload) {
    std::vector<std::uint64_t> ids;
    while (!payload.empty()) {
        const auto id = read_varint(payload);
        const auto value = read_varint(payload.subspan(id->size));
        if (id->value >= 2 && id->value <= 5) fuzz::fail("an HTTP/2 setting accepted");
        if (std::find(ids.begin(), ids.end(), id->value) != ids.end()) fuzz::fail("a duplicate accepted");
        if ((id->value == 0x08 || id->value == 0x33 || id->value == 0x2b603742) && value->value > 1)
            fuzz::fail("a boolean setting above 1 accepted");
        ids.push_back(id->value);
        payload = payload.subspan(id->size + value->size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> payload(data, size);
    const auto settings = parse_settings(payload);
    if (settings) check_identifiers(payload);
    else if (settings.failure().reason.empty()) fuzz::fail("a fault without a reason");

    // The input's first bytes as a session count for our own control streams.
    std::uint64_t sessions = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) sessions = sessions << 8 | data[i];
    sessions &= MAX_VARINT;
    for (const bool server : {true, false}) {
        const auto stream = server ? encode_server_control_stream(sessions) : encode_client_control_stream(sessions);
        std::span<const std::uint8_t> input(stream);
        if (input.empty() || input[0] != uni_stream_type::control) fuzz::fail("no control stream type");
        input = input.subspan(1);
        FrameReader reader(StreamRole::control);
        const FrameEvent event = reader.next(input);
        if (event.kind != FrameEvent::Kind::settings || !input.empty()) fuzz::fail("our SETTINGS frame does not read back");
        const auto ours = parse_settings(event.payload);
        if (!ours || ours->webtransport_max_sessions != sessions || ours->wt_max_sessions != sessions ||
            !ours->h3_datagram || !ours->webtransport_draft02 || ours->enable_connect_protocol != server)
            fuzz::fail("our settings do not parse back");
    }
    return 0;
}
