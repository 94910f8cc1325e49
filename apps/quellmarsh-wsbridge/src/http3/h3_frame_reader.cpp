/*
 * Cuts a stream's bytes into HTTP/3 frames and enforces which frame types its role allows, and in
 * what order. next() reads type and length, then begin_payload() refuses the frame or picks how
 * its payload is taken: DATA is passed on in pieces, HEADERS, SETTINGS and GOAWAY are delivered
 * whole, and the rest is skipped. Payloads are views into the input or into `gathered_`, so they
 * must be used before the next call. A failure is final and is repeated by next() and at_end().
 */
#include "http3/h3_frame_reader.hpp"

#include "http3/h3_frame.hpp"

#include <algorithm>

namespace qm::h3 {

namespace {

// A GOAWAY carries one varint and nothing else.
constexpr std::size_t MAX_GOAWAY_PAYLOAD = MAX_VARINT_BYTES;

bool read_whole(std::uint64_t type) {
    return type == frame_type::headers || type == frame_type::settings || type == frame_type::goaway;
}

}  // namespace

FrameEvent FrameReader::next(std::span<const std::uint8_t>& input) {
    if (state_ == State::failed) return failure_;
    // The last event was a view of `gathered_`, so the buffer could not be freed on returning it;
    // this call is the first moment it can be.
    if (release_) {
        std::vector<std::uint8_t>().swap(gathered_);
        release_ = false;
    }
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
                // need_more from begin_payload() means that no event is ready yet, not that the
                // input is used up, so the loop goes on with the new state.
                if (FrameEvent event = begin_payload(input); event.kind != FrameEvent::Kind::need_more) return event;
                break;
            }
            case State::gather: {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
                gathered_.insert(gathered_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
                input = input.subspan(n);
                remaining_ -= n;
                if (remaining_ > 0) return {};
                // Set before whole(), which may fail on a bad GOAWAY; the other way round this
                // would overwrite State::failed.
                state_ = State::type;
                release_ = true;
                return whole(gathered_);
            }
            case State::data: {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
                FrameEvent event{.kind = FrameEvent::Kind::data, .payload = input.first(n)};
                input = input.subspan(n);
                remaining_ -= n;
                // A frame of 10 bytes read as 6 and 4 gives two data events, and only the second
                // has `frame_end` set.
                event.frame_end = remaining_ == 0;
                if (event.frame_end) state_ = State::type;
                return event;
            }
            case State::skip: {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
                input = input.subspan(n);
                remaining_ -= n;
                if (remaining_ == 0) state_ = State::type;
                break;
            }
            case State::failed: return failure_;
        }
    }
    return {};
}

// Judges the type before its payload is touched. `seen_first_` must still describe the frames
// before this one, so begin_payload() updates it only afterwards.
std::optional<Fault> FrameReader::refuse_type() const {
    if (is_http2_frame_type(type_)) return Fault{ErrorCode::frame_unexpected, "HTTP/2 frame type"};
    if (role_ == StreamRole::control) {
        // This holds for unknown types too: on the control stream nothing may come before
        // SETTINGS.
        if (!seen_first_ && type_ != frame_type::settings) return Fault{ErrorCode::missing_settings, "control stream does not begin with SETTINGS"};
        if (seen_first_ && type_ == frame_type::settings) return Fault{ErrorCode::frame_unexpected, "second SETTINGS frame"};
        if (type_ == frame_type::data || type_ == frame_type::headers || type_ == frame_type::push_promise)
            return Fault{ErrorCode::frame_unexpected, "request frame on the control stream"};
        return std::nullopt;
    }
    switch (type_) {
        case frame_type::settings:
        case frame_type::goaway:
        case frame_type::cancel_push:
        case frame_type::max_push_id: return Fault{ErrorCode::frame_unexpected, "control frame on a request stream"};
        case frame_type::push_promise: return Fault{ErrorCode::frame_unexpected, "PUSH_PROMISE, and no push was allowed"};
        case frame_type::data:
            if (!seen_first_) return Fault{ErrorCode::frame_unexpected, "DATA before HEADERS"};
            return std::nullopt;
        // HEADERS may come more than once, and unknown types are let through to be skipped.
        default: return std::nullopt;
    }
}

// Called only for the types read_whole() accepts, so the default case is GOAWAY.
std::size_t FrameReader::bound() const {
    switch (type_) {
        case frame_type::headers: return limits_.max_headers;
        case frame_type::settings: return limits_.max_settings;
        default: return MAX_GOAWAY_PAYLOAD;
    }
}

FrameEvent FrameReader::begin_payload(std::span<const std::uint8_t>& input) {
    if (const auto fault = refuse_type()) return fail(fault->code, fault->reason);
    // On the control stream only SETTINGS gets this far, as HEADERS was refused above; on a
    // request stream it is the reverse.
    if (type_ == frame_type::headers || type_ == frame_type::settings) seen_first_ = true;

    if (type_ == frame_type::data) {
        // An empty DATA frame carries nothing to hand out.
        state_ = remaining_ == 0 ? State::type : State::data;
        return {};
    }
    if (!read_whole(type_)) {
        // Unknown and reserved types, CANCEL_PUSH and MAX_PUSH_ID: nothing here acts on them.
        state_ = remaining_ == 0 ? State::type : State::skip;
        return {};
    }
    // Checked before the reserve below, so a peer cannot cause a large allocation merely by
    // declaring a large length.
    if (remaining_ > bound()) {
        if (type_ == frame_type::goaway) return fail(ErrorCode::frame_error, "GOAWAY longer than its ID");
        return fail(ErrorCode::excessive_load, type_ == frame_type::headers ? "field section too large" : "SETTINGS too large");
    }
    const std::size_t length = static_cast<std::size_t>(remaining_);
    // A length of 0 also ends here, even with no input left, so State::gather is never entered
    // with nothing to wait for.
    if (input.size() >= length) {
        // Whole in this read: handed out in place.
        const auto payload = input.first(length);
        input = input.subspan(length);
        remaining_ = 0;
        state_ = State::type;
        return whole(payload);
    }
    gathered_.clear();
    gathered_.reserve(length);
    state_ = State::gather;
    return {};
}

FrameEvent FrameReader::whole(std::span<const std::uint8_t> payload) {
    switch (type_) {
        case frame_type::headers: return {.kind = FrameEvent::Kind::headers, .payload = payload};
        case frame_type::settings: return {.kind = FrameEvent::Kind::settings, .payload = payload};
        default: {
            const auto id = read_varint(payload);
            // The integer must fill the payload: in 04 00 the first byte is already a complete
            // varint, so its size of 1 against 2 is an error.
            if (!id || id->size != payload.size()) return fail(ErrorCode::frame_error, "GOAWAY payload is not one integer");
            return {.kind = FrameEvent::Kind::goaway, .id = id->value};
        }
    }
}

FrameEvent FrameReader::fail(ErrorCode code, std::string_view reason) {
    state_ = State::failed;
    // Frees a partly gathered payload at once, as nothing more will be read.
    std::vector<std::uint8_t>().swap(gathered_);
    failure_ = FrameEvent{.kind = FrameEvent::Kind::fail, .fault = Fault{code, reason}};
    return failure_;
}

std::optional<Fault> FrameReader::at_end() const {
    if (state_ == State::failed) return failure_.fault;
    // The control stream has to stay open as long as the connection, so its end is a fault even
    // between two frames.
    if (role_ == StreamRole::control) return Fault{ErrorCode::closed_critical_stream, "control stream closed"};
    if (!at_rest()) return Fault{ErrorCode::frame_error, "stream ended inside a frame"};
    return std::nullopt;
}

// A type varint cut short leaves the state at State::type, hence the second test.
bool FrameReader::at_rest() const { return state_ == State::type && !varint_.partial(); }

}  // namespace qm::h3
