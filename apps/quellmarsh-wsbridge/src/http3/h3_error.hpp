#pragma once

// What a peer did wrong on the HTTP/3 layer: the code to close the
// connection (or reset the stream) with, and a short text for the log.

#include "base/error.hpp"

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

namespace qm::h3 {

enum class ErrorCode : std::uint64_t {
    no_error = 0x100,
    general_protocol_error = 0x101,
    internal_error = 0x102,
    stream_creation_error = 0x103,
    closed_critical_stream = 0x104,
    frame_unexpected = 0x105,
    frame_error = 0x106,
    excessive_load = 0x107,
    id_error = 0x108,
    settings_error = 0x109,
    missing_settings = 0x10a,
    request_rejected = 0x10b,
    request_cancelled = 0x10c,
    request_incomplete = 0x10d,
    message_error = 0x10e,
    connect_error = 0x10f,
    version_fallback = 0x110,
    qpack_decompression_failed = 0x200,
    qpack_encoder_stream_error = 0x201,
    qpack_decoder_stream_error = 0x202,
    datagram_error = 0x33,
};

// "H3_FRAME_ERROR", "QPACK_DECOMPRESSION_FAILED", ...
std::string_view error_name(ErrorCode code);

struct Fault {
    ErrorCode code = ErrorCode::general_protocol_error;
    std::string_view reason;  // static storage

    // "reason (H3_FRAME_ERROR)"
    [[nodiscard]] Error error() const;
    friend bool operator==(const Fault&, const Fault&) = default;
};

// A parse's value, or why the peer's bytes were refused (a Fault, or for a
// request the HTTP status to answer with). Never thrown.
template <class T, class Failure = Fault>
class [[nodiscard]] Outcome {
public:
    Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Outcome(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Failure& failure() const { return std::get<1>(v_); }

private:
    std::variant<T, Failure> v_;
};

}  // namespace qm::h3
