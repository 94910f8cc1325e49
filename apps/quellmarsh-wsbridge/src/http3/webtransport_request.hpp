#pragma once

// The extended CONNECT that opens a WebTransport session, and its answer:
// checks on the server's side, encoders for both sides.

#include "http3/h3_error.hpp"
#include "http3/qpack.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::h3 {

struct ConnectRequest {
    std::string authority;
    std::string path;
    std::optional<std::string> origin;
};

// Why a request is not a WebTransport CONNECT: the HTTP status to answer
// with (400 for a malformed one) and a short text for the log.
struct Refusal {
    std::uint16_t status = 400;
    std::string_view reason;  // static storage
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

// A decoded request's fields: `:method` CONNECT, `:protocol` webtransport,
// `:scheme` https, `:authority` and `:path` present and not empty;
// pseudo-headers only known ones, before any regular field, none twice;
// every name in lowercase.
Outcome<ConnectRequest, Refusal> check_webtransport_connect(std::span<const Field> fields);

// The whole HEADERS frame of the answers: `:status` 200 with
// `sec-webtransport-http3-draft: draft02`; a refusal's bare status (400 to 599).
std::vector<std::uint8_t> encode_accept_response();
std::vector<std::uint8_t> encode_refusal_response(std::uint16_t status);

// The test client's HEADERS frame: `:method` CONNECT, `:protocol`
// webtransport, `:scheme` https, `:authority`, `:path`, then `origin` (when
// not empty) and `sec-webtransport-http3-draft02: 1`.
std::vector<std::uint8_t> encode_connect_request(std::string_view authority, std::string_view path,
                                                 std::string_view origin);

// A decoded response's `:status` (three digits, once, before any regular
// field); H3_MESSAGE_ERROR otherwise.
Outcome<std::uint16_t> decode_response_status(std::span<const Field> fields);

}  // namespace qm::h3
