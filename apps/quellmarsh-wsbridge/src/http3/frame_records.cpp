/*
 * Splits a byte stream into length-prefixed frames and makes the prefix for sending one.
 * RecordReader hands out a record in place when the input holds all of it, and otherwise collects
 * it in `partial_` over several calls; a length out of range ends the reading for good, as the
 * next record's start is then unknown.
 */
#include "http3/frame_records.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qm::h3 {

namespace {

bool valid_length(std::size_t length) { return length >= PORT_PREFIX_BYTES && length <= MAX_FRAME_BYTES; }

}  // namespace

RecordEvent RecordReader::next(std::span<const std::uint8_t>& input) {
    if (failed_) return {.kind = RecordEvent::Kind::fail, .reason = failure_};
    while (!input.empty()) {
        if (!in_record_) {
            if (header_held_ == 0 && input.size() >= RECORD_HEADER_BYTES) {
                length_ = (std::size_t{input[0]} << 8) | input[1];
                input = input.subspan(RECORD_HEADER_BYTES);
            } else {
                // A header cut between its two bytes is collected here, across calls if need be:
                // 01, then 02, gives 258.
                header_[header_held_++] = input.front();
                input = input.subspan(1);
                if (header_held_ < RECORD_HEADER_BYTES) return {};
                header_held_ = 0;
                length_ = (std::size_t{header_[0]} << 8) | header_[1];
            }
            if (!valid_length(length_)) {
                return fail(length_ < PORT_PREFIX_BYTES ? "record shorter than a port" : "record longer than the largest frame");
            }
            in_record_ = true;
            // Cleared at the start of a record, not after the last one, because the event handed
            // out then was a view of these bytes.
            partial_.clear();
            // The common case: the whole record lies in this read, handed out in place.
            if (input.size() >= length_) {
                const auto frame = input.first(length_);
                input = input.subspan(length_);
                in_record_ = false;
                return {.kind = RecordEvent::Kind::record, .frame = frame};
            }
            continue;
        }
        const std::size_t n = std::min(length_ - partial_.size(), input.size());
        // Reserved once at the largest size; a valid length never exceeds it, so later records
        // cause no reallocation.
        if (partial_.capacity() == 0) partial_.reserve(MAX_FRAME_BYTES);
        partial_.insert(partial_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
        input = input.subspan(n);
        if (partial_.size() == length_) {
            in_record_ = false;
            return {.kind = RecordEvent::Kind::record, .frame = partial_};
        }
    }
    return {};
}

RecordEvent RecordReader::fail(std::string_view reason) {
    failed_ = true;
    failure_ = reason;
    // Swapping with an empty vector frees the memory, which clear() would keep.
    std::vector<std::uint8_t>().swap(partial_);
    return {.kind = RecordEvent::Kind::fail, .reason = failure_};
}

Result<std::array<std::uint8_t, RECORD_HEADER_BYTES>> record_header(std::size_t frame_size) {
    if (!valid_length(frame_size))
        return Error(fmt::format("a frame of {} bytes cannot be a record: it takes {} to {}", frame_size,
                                 PORT_PREFIX_BYTES, MAX_FRAME_BYTES));
    // High byte first, as next() reads it: 258 becomes 01 02.
    return std::array<std::uint8_t, RECORD_HEADER_BYTES>{static_cast<std::uint8_t>(frame_size >> 8),
                                                         static_cast<std::uint8_t>(frame_size)};
}

}  // namespace qm::h3
