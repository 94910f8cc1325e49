#pragma once

// Frames too big for a datagram travel on a unidirectional WebTransport
// stream as records `[length: u16 big-endian][frame]`, the frame being
// `[port: u16][payload]` as in a datagram.

#include "protocol/frame.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qm::h3 {

inline constexpr std::size_t RECORD_HEADER_BYTES = 2;

struct RecordEvent {
    enum class Kind : std::uint8_t {
        need_more,  // every byte given has been taken in
        record,     // `frame`: one whole frame, a view valid until the next call
        fail,       // `reason`: a length under 2 or over MAX_FRAME_BYTES
    };
    Kind kind = Kind::need_more;
    std::span<const std::uint8_t> frame{};
    std::string_view reason{};  // static storage
};

// Holds at most one partial record; a record that lies whole in the input
// comes out as a view into it. After `fail` the reader repeats it.
class RecordReader {
public:
    // Takes bytes from the front of `input`, advancing it, until it has an event.
    RecordEvent next(std::span<const std::uint8_t>& input);

    // Between records, nothing held: the stream may end here.
    bool at_rest() const { return header_held_ == 0 && !in_record_ && !failed_; }

private:
    RecordEvent fail(std::string_view reason);

    std::array<std::uint8_t, RECORD_HEADER_BYTES> header_{};
    std::uint8_t header_held_ = 0;
    bool in_record_ = false;
    bool failed_ = false;
    std::size_t length_ = 0;
    std::vector<std::uint8_t> partial_;  // a record cut by the end of a read; capacity kept
    std::string_view failure_;
};

// The record header for a frame of `frame_size` bytes (2 to MAX_FRAME_BYTES);
// an error outside that range.
Result<std::array<std::uint8_t, RECORD_HEADER_BYTES>> record_header(std::size_t frame_size);

}  // namespace qm::h3
