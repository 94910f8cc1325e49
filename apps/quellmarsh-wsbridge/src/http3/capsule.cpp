/*
 * Reads WebTransport capsules out of DATA payload that may be cut at any byte, and builds the
 * close and drain capsules to send. The reader is a state machine that goes from type to length
 * and then to value or skip, keeping its progress in members so that a capsule can span several
 * calls. It returns at the first event and leaves the unread bytes in `input`, so a caller repeats
 * the call until it gets need_more. Both encoders return their capsule already wrapped in a DATA
 * frame.
 */
#include "http3/capsule.hpp"

#include "base/utf8.hpp"
#include "http3/h3_frame.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qm::h3 {

namespace {

constexpr std::size_t CLOSE_CODE_BYTES = 4;

}  // namespace

CapsuleEvent CapsuleReader::next(std::span<const std::uint8_t>& input) {
    // Tested ahead of the loop, so that a failure is repeated even for empty input.
    if (state_ == State::failed) return failure_;
    while (!input.empty()) {
        switch (state_) {
            case State::type: {
                const auto type = varint_.next(input);
                if (!type) return {};
                type_ = *type;
                state_ = State::length;
                break;
            }
            case State::length: {
                const auto length = varint_.next(input);
                if (!length) return {};
                remaining_ = *length;
                held_ = 0;
                if (type_ == capsule_type::close_webtransport_session) {
                    if (remaining_ < CLOSE_CODE_BYTES)
                        return fail(ErrorCode::datagram_error, "session close capsule without its code");
                    // `value_` holds 4 + 1024 = 1028 bytes. Refusing a longer value here, before a
                    // byte is copied, keeps the copy in State::value inside the array.
                    if (remaining_ > value_.size())
                        return fail(ErrorCode::datagram_error, "session close reason longer than 1024 bytes");
                    state_ = State::value;
                } else if (type_ == capsule_type::drain_webtransport_session && remaining_ == 0) {
                    state_ = State::type;
                    return {.kind = CapsuleEvent::Kind::drain};
                } else {
                    // Unknown capsules, and a drain's value (it should have none), are not read.
                    state_ = remaining_ == 0 ? State::type : State::skip;
                }
                break;
            }
            case State::value: {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
                std::copy_n(input.begin(), n, value_.begin() + static_cast<std::ptrdiff_t>(held_));
                held_ += n;
                input = input.subspan(n);
                remaining_ -= n;
                if (remaining_ > 0) return {};
                // The code takes the first 4 bytes, so a value of 7 leaves a reason of 3. UTF-8 is
                // checked only on the whole reason, since a read may end in the middle of a
                // character.
                const std::string_view reason(reinterpret_cast<const char*>(value_.data()) + CLOSE_CODE_BYTES,
                                              held_ - CLOSE_CODE_BYTES);
                if (!valid_utf8(reason)) return fail(ErrorCode::datagram_error, "session close reason is not UTF-8");
                state_ = State::closed;
                // Big-endian: the bytes 00 00 01 02 give 258.
                const std::uint32_t code = (std::uint32_t{value_[0]} << 24) | (std::uint32_t{value_[1]} << 16) |
                                           (std::uint32_t{value_[2]} << 8) | value_[3];
                return {.kind = CapsuleEvent::Kind::close, .code = code, .reason = reason};
            }
            case State::skip: {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
                input = input.subspan(n);
                remaining_ -= n;
                if (remaining_ == 0) {
                    state_ = State::type;
                    // `type_` still names the capsule just skipped, so a drain that came with a
                    // value is reported after its last byte.
                    if (type_ == capsule_type::drain_webtransport_session) return {.kind = CapsuleEvent::Kind::drain};
                }
                break;
            }
            case State::closed: return fail(ErrorCode::message_error, "data after the session's close");
            case State::failed: return failure_;
        }
    }
    return {};
}

std::optional<Fault> CapsuleReader::at_end() const {
    if (state_ == State::failed) return failure_.fault;
    // The state alone does not tell: with one byte of a two-byte type read it is still
    // State::type, and only `varint_` knows of the cut.
    if (state_ == State::closed || (state_ == State::type && !varint_.partial())) return std::nullopt;
    return Fault{ErrorCode::message_error, "stream ended inside a capsule"};
}

CapsuleEvent CapsuleReader::fail(ErrorCode code, std::string_view reason) {
    // The event is stored for next() and at_end() to repeat. `reason` is kept as a view, so it
    // must be static text.
    state_ = State::failed;
    failure_ = CapsuleEvent{.kind = CapsuleEvent::Kind::fail, .fault = Fault{code, reason}};
    return failure_;
}

Result<std::vector<std::uint8_t>> encode_close_capsule(std::uint32_t code, std::string_view reason) {
    if (reason.size() > MAX_CLOSE_REASON_BYTES)
        return Error(fmt::format("a session close reason of {} bytes is over the {} allowed", reason.size(),
                                 MAX_CLOSE_REASON_BYTES));
    if (!valid_utf8(reason)) return Error("a session close reason must be UTF-8");
    std::vector<std::uint8_t> capsule;
    append_varint(capsule, capsule_type::close_webtransport_session);
    append_varint(capsule, CLOSE_CODE_BYTES + reason.size());
    for (int shift = 24; shift >= 0; shift -= 8) capsule.push_back(static_cast<std::uint8_t>(code >> shift));
    capsule.insert(capsule.end(), reason.begin(), reason.end());
    std::vector<std::uint8_t> out;
    // The frame header states the payload's size, so the capsule has to be complete before it is
    // framed.
    append_frame(out, frame_type::data, capsule);
    return out;
}

std::vector<std::uint8_t> encode_drain_capsule() {
    std::vector<std::uint8_t> capsule;
    append_varint(capsule, capsule_type::drain_webtransport_session);
    append_varint(capsule, 0);
    std::vector<std::uint8_t> out;
    append_frame(out, frame_type::data, capsule);
    return out;
}

}  // namespace qm::h3
