#pragma once

// The server side of RFC 6455 framing as a pure state machine over bytes: no
// I/O, and no allocation while each message arrives whole within one buffer.

#include "websocket/input_budget.hpp"
#include "websocket/ws_frame.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qm::ws {

// Largest payload of one frame and of one whole message a client may send.
inline constexpr std::size_t MAX_FRAME_PAYLOAD = 16 * 1024 * 1024;
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64 * 1024 * 1024;

struct ReaderLimits {
    std::size_t max_frame = MAX_FRAME_PAYLOAD;
    std::size_t max_message = MAX_MESSAGE_BYTES;
    // Off: a text message is refused at its first frame's header.
    bool accept_text = true;
    // Shared by every reader of the process; none: no bound beyond max_message.
    InputBudget* budget = nullptr;
};

// What the reader found next in the client's bytes.
struct Event {
    enum class Kind : std::uint8_t {
        need_more,  // every byte given has been taken in; read more
        text,       // a whole text message, UTF-8 checked
        binary,     // a whole binary message
        ping,
        pong,
        close,  // the client's close: `code` its status (none when absent), `payload` its reason
        fail,   // the client broke the protocol: answer with a close carrying `code`, then end
    };
    Kind kind = Kind::need_more;
    // The message, control payload or close reason. A view into the caller's
    // buffer stays valid as long as that buffer; a view into the reader's own
    // storage (a message gathered across buffers) only until the next call.
    std::span<const std::uint8_t> payload;
    std::uint16_t code = close_code::none;
    // With `fail`: a short, stable text for the closing line (static storage).
    std::string_view error;
    // With `fail`: which of ReaderLimits refused the message, if one did,
    // and the length its frames' headers announced up to the refused one,
    // so that a caller can word the refusal itself.
    enum class Limit : std::uint8_t { none, size, text };
    Limit limit = Limit::none;
    std::uint64_t announced = 0;
};

// Client frames must be masked. Payloads are unmasked in place in the
// caller's buffer, and a message that arrives as one frame within one buffer
// is handed out as a view into it. Only what spans two buffers (a frame cut
// by the end of a read, a fragmented message) is gathered in storage of the
// reader's own, which is released once the message has been handed out.
// After `close` or `fail` the reader is done: further calls repeat that event
// without taking any byte.
class FrameReader {
public:
    explicit FrameReader(ReaderLimits limits = {}) : limits_(limits) {}
    ~FrameReader() { release_message(); }
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Takes bytes from the front of `input`, advancing it, until it has an
    // event; `need_more` once `input` is empty.
    Event next(std::span<std::uint8_t>& input);

    // New limits from the next frame's header on (the budget stays as it
    // was): for a connection whose later messages may be smaller than its first.
    void set_message_limits(std::size_t max_frame, std::size_t max_message, bool accept_text);

    // No partial frame or message held: a connection at rest.
    bool at_rest() const;
    // Bytes of the reader's own storage (a message gathered across reads).
    std::size_t held_bytes() const { return message_.capacity(); }

private:
    Event begin_frame(std::span<std::uint8_t>& input, const std::uint8_t* header);
    Event gather_control(std::span<std::uint8_t>& input);
    Event gather_data(std::span<std::uint8_t>& input);
    Event control(std::uint8_t op, std::span<const std::uint8_t> payload);
    Event finish(Event final_event);
    Event fail(std::uint16_t code, std::string_view error);
    Event refuse(Event::Limit limit, std::uint64_t announced, std::uint16_t code, std::string_view error);
    // Room in message_ for `more` bytes, taken from the budget; false when it
    // cannot give enough to grow the storage geometrically.
    bool make_room(std::size_t more);
    void release_message();

    ReaderLimits limits_;
    std::array<std::uint8_t, MAX_CLIENT_HEADER_BYTES> header_{};  // a frame header cut by the end of a buffer
    std::uint8_t header_size_ = 0;
    std::uint8_t control_size_ = 0;
    std::array<std::uint8_t, 125> control_{};  // a control frame cut by the end of a buffer; a close's reason
    std::vector<std::uint8_t> message_;        // a message gathered across buffers or fragments
    std::size_t budgeted_ = 0;                 // message_'s capacity, as taken from the budget

    // The frame whose payload is under way (in_frame_).
    std::uint64_t remaining_ = 0;
    std::uint32_t mask_ = 0;  // the key, turned to the next payload byte
    std::uint8_t opcode_ = 0;
    bool fin_ = false;
    bool in_frame_ = false;

    // The data message under way: its opcode (0: none), size announced so
    // far and UTF-8 decoder state across its fragments.
    std::uint8_t message_op_ = 0;
    std::uint8_t utf8_state_ = 0;
    std::uint64_t message_size_ = 0;

    bool release_ = false;  // message_ was handed out: free it at the next call
    bool done_ = false;     // final_ (close or fail) is all that is left
    Event final_;
};

}  // namespace qm::ws
