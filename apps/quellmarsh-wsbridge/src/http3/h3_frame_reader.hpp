#pragma once

// HTTP/3 frames on one stream, as a state machine over whatever bytes
// arrived. HEADERS, SETTINGS and GOAWAY come out whole (bounded); DATA comes
// out in the pieces it arrived in, never buffered; unknown and reserved
// frame types are skipped. Which frames the stream may carry follows its role.

#include "http3/h3_error.hpp"
#include "http3/varint.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm::h3 {

enum class StreamRole : std::uint8_t {
    control,  // the peer's control stream, after its stream type: SETTINGS first, then GOAWAY and the like
    request,  // a request stream (the CONNECT stream): HEADERS and DATA
};

struct FrameLimits {
    std::size_t max_headers = 8 * 1024;   // one HEADERS payload: a field section
    std::size_t max_settings = 4 * 1024;  // the SETTINGS payload
};

struct FrameEvent {
    enum class Kind : std::uint8_t {
        need_more,  // every byte given has been taken in
        headers,    // `payload`: one whole field section
        settings,   // `payload`: the whole SETTINGS payload (parse_settings())
        goaway,     // `id`: the stream or push ID it carries
        data,       // `payload`: a piece of a DATA frame; `frame_end` with its last
        fail,       // `fault`: close the connection (control) or reset the stream (request) with it
    };
    Kind kind = Kind::need_more;
    // A view into the caller's input while the frame lay whole in it, else
    // into the reader's own storage; valid until the next call.
    std::span<const std::uint8_t> payload{};
    bool frame_end = false;
    std::uint64_t id = 0;
    Fault fault{};
};

// After `fail` the reader is done: further calls repeat it, taking nothing.
class FrameReader {
public:
    explicit FrameReader(StreamRole role, FrameLimits limits = {}) : role_(role), limits_(limits) {}

    // Takes bytes from the front of `input`, advancing it, until it has an
    // event; `need_more` once `input` is empty.
    FrameEvent next(std::span<const std::uint8_t>& input);

    // The peer ended the stream: none when that was fine here, else the
    // fault (a frame cut short; any end of a control stream).
    std::optional<Fault> at_end() const;

    // Between frames, nothing held.
    bool at_rest() const;

private:
    enum class State : std::uint8_t { type, length, gather, data, skip, failed };

    FrameEvent begin_payload(std::span<const std::uint8_t>& input);
    FrameEvent whole(std::span<const std::uint8_t> payload);
    FrameEvent fail(ErrorCode code, std::string_view reason);
    // The fault for a frame of type_ that this stream may not carry here, if any.
    std::optional<Fault> refuse_type() const;
    std::size_t bound() const;  // largest payload of a frame of type_ that is read whole

    StreamRole role_;
    FrameLimits limits_;
    State state_ = State::type;
    VarintReader varint_;
    std::uint64_t type_ = 0;
    std::uint64_t remaining_ = 0;  // payload bytes of the current frame yet to come
    std::vector<std::uint8_t> gathered_;  // a whole-frame payload cut by the end of a read
    bool release_ = false;                // gathered_ was handed out: free it at the next call
    bool seen_first_ = false;             // control: SETTINGS came; request: HEADERS came
    FrameEvent failure_;
};

}  // namespace qm::h3
