/*
 * Checks and builds the header fields by which a client opens a WebTransport session and a server
 * answers. On the server, check_webtransport_connect turns decoded fields into a ConnectRequest or
 * a Refusal, whose status can go to encode_refusal_response. The encoders list their fields and
 * pass them through headers_frame, which encodes the field section and wraps it in a HEADERS
 * frame. decode_response_status is the client's reading of the answer.
 */
#include "http3/webtransport_request.hpp"

#include "http3/h3_frame.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace qm::h3 {

namespace {

// The reason is kept as a view, so pass a string literal or other text that outlives the Refusal.
constexpr Refusal malformed(std::string_view reason) { return Refusal{400, reason}; }

bool lowercase(std::string_view name) {
    return std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::vector<std::uint8_t> headers_frame(std::span<const FieldView> fields) {
    const auto section = encode_field_section(fields);
    std::vector<std::uint8_t> out;
    append_frame(out, frame_type::headers, section);
    return out;
}

// The request's pseudo-headers, each found at most once.
struct Pseudo {
    // These point into the span being checked, and null means not seen yet.
    const Field* method = nullptr;
    const Field* protocol = nullptr;
    const Field* scheme = nullptr;
    const Field* authority = nullptr;
    const Field* path = nullptr;

    // Returns the member's address rather than its value, so that the caller can test for a
    // duplicate and fill the slot through one pointer. Null means a name that is not one of the
    // five.
    const Field** slot(std::string_view name) {
        if (name == ":method") return &method;
        if (name == ":protocol") return &protocol;
        if (name == ":scheme") return &scheme;
        if (name == ":authority") return &authority;
        if (name == ":path") return &path;
        return nullptr;
    }
};

}  // namespace

Outcome<ConnectRequest, Refusal> check_webtransport_connect(std::span<const Field> fields) {
    Pseudo pseudo;
    const Field* origin = nullptr;
    bool regular_seen = false;
    // Rules about names and order are settled in this pass, before any value is looked at. A
    // request that breaks one gets 400 even when its method is also wrong.
    for (const Field& field : fields) {
        if (field.name.empty()) return malformed("empty field name");
        if (!lowercase(field.name)) return malformed("field name not in lowercase");
        if (field.name.front() == ':') {
            if (regular_seen) return malformed("pseudo-header after a regular field");
            const Field** slot = pseudo.slot(field.name);
            if (!slot) return malformed("unknown pseudo-header in a request");
            if (*slot) return malformed("pseudo-header sent twice");
            *slot = &field;
            continue;
        }
        // Set for every regular field, not just origin: from here on a pseudo-header is refused.
        regular_seen = true;
        if (field.name == "origin") {
            if (origin) return malformed("origin sent twice");
            origin = &field;
        }
    }
    if (!pseudo.method) return malformed("no :method");
    // The method is judged before the other pseudo-headers are required, so a plain GET without
    // :protocol is answered 405 and not 400. In the same way an unsupported protocol gives 501
    // before the scheme is checked.
    if (pseudo.method->value != "CONNECT") return Refusal{405, "method is not CONNECT"};
    if (!pseudo.protocol) return malformed("CONNECT without :protocol");
    if (pseudo.protocol->value != "webtransport") return Refusal{501, "protocol is not webtransport"};
    if (!pseudo.scheme || pseudo.scheme->value != "https") return malformed(":scheme is not https");
    if (!pseudo.authority || pseudo.authority->value.empty()) return malformed("no :authority");
    if (!pseudo.path || pseudo.path->value.empty()) return malformed("no :path");

    // ConnectRequest owns its strings, so the result may outlive the decoded fields.
    ConnectRequest request{.authority = pseudo.authority->value, .path = pseudo.path->value, .origin = std::nullopt};
    if (origin) request.origin = origin->value;
    return request;
}

std::vector<std::uint8_t> encode_accept_response() {
    // Chromium before its move to later drafts looks for this header.
    const std::array<FieldView, 2> fields{{{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}}};
    return headers_frame(fields);
}

std::vector<std::uint8_t> encode_refusal_response(std::uint16_t status) {
    // Keeps the number at exactly three digits, which is what the array below holds; 42 or 1000 is
    // sent as 500.
    if (status < 100 || status > 599) status = 500;
    std::array<char, 3> digits{};
    std::to_chars(digits.data(), digits.data() + digits.size(), status);
    // The view refers to the local digits, which is fine because the frame is built before they go
    // out of scope.
    const std::array<FieldView, 1> fields{{{":status", std::string_view(digits.data(), digits.size())}}};
    return headers_frame(fields);
}

std::vector<std::uint8_t> encode_connect_request(std::string_view authority, std::string_view path,
                                                 std::string_view origin) {
    // Pseudo-headers come first, since the server's check refuses one that follows a regular
    // field.
    std::vector<FieldView> fields{
        {":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"},
        {":authority", authority}, {":path", path},
    };
    if (!origin.empty()) fields.push_back({"origin", origin});
    fields.push_back({"sec-webtransport-http3-draft02", "1"});
    return headers_frame(fields);
}

Outcome<std::uint16_t> decode_response_status(std::span<const Field> fields) {
    const auto message = [](std::string_view reason) { return Fault{ErrorCode::message_error, reason}; };
    std::optional<std::uint16_t> status;
    bool regular_seen = false;
    for (const Field& field : fields) {
        // An empty name is tested first because front() needs a character; here it counts as a
        // regular field.
        if (field.name.empty() || field.name.front() != ':') {
            regular_seen = true;
            continue;
        }
        if (regular_seen) return message("pseudo-header after a regular field");
        if (field.name != ":status") return message("pseudo-header other than :status in a response");
        if (status) return message(":status sent twice");
        const std::string_view value = field.value;
        std::uint16_t number = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        // Each test catches something different: "20" has the wrong length, "2x0" stops the parse
        // early, "-20" does not parse as unsigned, and "099" parses to 99.
        if (value.size() != 3 || error != std::errc{} || end != value.data() + value.size() || number < 100)
            return message(":status is not three digits");
        status = number;
    }
    if (!status) return message("response without :status");
    return *status;
}

}  // namespace qm::h3
