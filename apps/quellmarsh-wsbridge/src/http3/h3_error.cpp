/*
 * Turns HTTP/3 and QPACK error codes into their protocol names, and a Fault into an Error whose
 * text joins the reason with that name.
 */
#include "http3/h3_error.hpp"

#include <fmt/format.h>

namespace qm::h3 {

// The switch has no default, so a compiler can warn when an enumerator is added without a name
// here.
std::string_view error_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::no_error: return "H3_NO_ERROR";
        case ErrorCode::general_protocol_error: return "H3_GENERAL_PROTOCOL_ERROR";
        case ErrorCode::internal_error: return "H3_INTERNAL_ERROR";
        case ErrorCode::stream_creation_error: return "H3_STREAM_CREATION_ERROR";
        case ErrorCode::closed_critical_stream: return "H3_CLOSED_CRITICAL_STREAM";
        case ErrorCode::frame_unexpected: return "H3_FRAME_UNEXPECTED";
        case ErrorCode::frame_error: return "H3_FRAME_ERROR";
        case ErrorCode::excessive_load: return "H3_EXCESSIVE_LOAD";
        case ErrorCode::id_error: return "H3_ID_ERROR";
        case ErrorCode::settings_error: return "H3_SETTINGS_ERROR";
        case ErrorCode::missing_settings: return "H3_MISSING_SETTINGS";
        case ErrorCode::request_rejected: return "H3_REQUEST_REJECTED";
        case ErrorCode::request_cancelled: return "H3_REQUEST_CANCELLED";
        case ErrorCode::request_incomplete: return "H3_REQUEST_INCOMPLETE";
        case ErrorCode::message_error: return "H3_MESSAGE_ERROR";
        case ErrorCode::connect_error: return "H3_CONNECT_ERROR";
        case ErrorCode::version_fallback: return "H3_VERSION_FALLBACK";
        case ErrorCode::qpack_decompression_failed: return "QPACK_DECOMPRESSION_FAILED";
        case ErrorCode::qpack_encoder_stream_error: return "QPACK_ENCODER_STREAM_ERROR";
        case ErrorCode::qpack_decoder_stream_error: return "QPACK_DECODER_STREAM_ERROR";
        case ErrorCode::datagram_error: return "H3_DATAGRAM_ERROR";
    }
    // Reached for a value outside the enumerators, which the enum can hold because its underlying
    // type is fixed.
    return "H3 error";
}

// For example, frame_error with the reason "stream ended inside a frame" reads "stream ended
// inside a frame (H3_FRAME_ERROR)".
Error Fault::error() const { return Error(fmt::format("{} ({})", reason, error_name(code))); }

}  // namespace qm::h3
