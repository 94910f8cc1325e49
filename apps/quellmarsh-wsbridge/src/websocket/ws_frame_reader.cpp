/*
 * Parses the client's masked frames out of a byte span, consuming it and returning one event at a
 * time; need_more means that the input ran out. next() obtains a whole header, in place or pieced
 * together in header_, and begin_frame() judges it. A message that is whole in the input is
 * unmasked and handed out there; otherwise gather_data() or gather_control() collects the payload
 * over later calls, with mask_ and remaining_ carrying the position. Failures and close frames end
 * in finish(), after which next() repeats the same final event.
 */
#include "websocket/ws_frame_reader.hpp"

#include "base/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qm::ws {
namespace {


constexpr std::string_view ERR_UNMASKED = "The WebSocket frame was unmasked";
constexpr std::string_view ERR_RESERVED_BITS = "The WebSocket frame contained illegal reserved bits";
constexpr std::string_view ERR_OPCODE = "The WebSocket frame contained an illegal opcode";
constexpr std::string_view ERR_NOT_CANONICAL = "The WebSocket frame size was not canonical";
constexpr std::string_view ERR_CONTROL_SIZE = "The WebSocket control frame size was invalid";
constexpr std::string_view ERR_CONTROL_FRAGMENTED = "The WebSocket control frame was fragmented";
constexpr std::string_view ERR_CONTINUATION = "The WebSocket continuation frame was unexpected";
constexpr std::string_view ERR_DATA_FRAME = "The WebSocket data frame was unexpected";
constexpr std::string_view ERR_FRAME_LIMIT = "The WebSocket frame exceeded the locally configured limit";
constexpr std::string_view ERR_MESSAGE_LIMIT = "The WebSocket message exceeded the locally configured limit";
constexpr std::string_view ERR_TEXT = "The WebSocket text message was not accepted";
constexpr std::string_view ERR_BUDGET = "message too big for the memory budget";
constexpr std::string_view ERR_UTF8 = "The WebSocket frame payload was not valid utf8";
constexpr std::string_view ERR_CLOSE_SIZE = "The WebSocket close frame payload size was invalid";
constexpr std::string_view ERR_CLOSE_CODE = "The WebSocket close frame reason code was invalid";
constexpr std::string_view ERR_CLOSE_UTF8 = "The WebSocket close frame payload was not valid utf8";

// The key as the word that masks four payload bytes in memory order.
std::uint32_t key_word(const std::uint8_t* key) {
    std::uint32_t word;
    // Copied rather than cast, because the key may lie at an unaligned address in the input.
    std::memcpy(&word, key, 4);
    return word;
}

// The key word for the payload bytes that follow the first `n`.
std::uint32_t advance_key(std::uint32_t key, std::size_t n) {
    // Only the position within the four key bytes matters: after 5 bytes the key turns by 8 bits,
    // so that key byte 1 masks the next byte. The direction of the turn depends on which end of
    // the word comes first in memory.
    const int bits = static_cast<int>(n & 3) * 8;
    if constexpr (std::endian::native == std::endian::little) return std::rotr(key, bits);
    else return std::rotl(key, bits);
}

void unmask(std::uint8_t* p, std::size_t n, std::uint32_t key) {
    // The key twice over masks eight bytes at a time. Eight and four are multiples of the key's
    // length, so the tail below still starts at key byte 0.
    const std::uint64_t key2 = std::uint64_t{key} << 32 | key;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        word ^= key2;
        std::memcpy(p, &word, 8);
    }
    if (n >= 4) {
        std::uint32_t word;
        std::memcpy(&word, p, 4);
        word ^= key;
        std::memcpy(p, &word, 4);
        p += 4, n -= 4;
    }
    std::uint8_t key_bytes[4];
    std::memcpy(key_bytes, &key, 4);
    for (std::size_t i = 0; i < n; ++i) p[i] ^= key_bytes[i];
}

// UTF-8 decoding state between fragments and reads. Each state names the
// range the next byte must fall in, so a sequence that can no longer become
// valid (overlong, surrogate, past U+10FFFF) is refused at its first bad byte.
enum Utf8State : std::uint8_t {
    U_ACCEPT,
    U_REJECT,
    U_CONT1,  // one more 80..BF
    U_CONT2,
    U_CONT3,
    U_E0,  // A0..BF, then one more
    U_ED,  // 80..9F, then one more
    U_F0,  // 90..BF, then two more
    U_F4,  // 80..8F, then two more
};

// Carries on from the state that earlier bytes left; U_ACCEPT means they ended between characters.
// For E2 82 AC split after two bytes, E2 gives U_CONT2 and 82 gives U_CONT1, which the caller
// keeps until AC brings U_ACCEPT.
std::uint8_t utf8_advance(std::uint8_t state, const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        if (state == U_ACCEPT) {
            while (n - i >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p + i, 8);
                // A set top bit means that not all eight bytes are ASCII. One byte is then taken
                // singly below before the eight-byte step is tried again.
                if (word & 0x8080808080808080ULL) break;
                i += 8;
            }
            if (i == n) break;
            const std::uint8_t b = p[i++];
            if (b < 0x80) continue;
            // 80..BF cannot start a sequence, and C0 and C1 could only begin overlong forms.
            if (b < 0xC2) return U_REJECT;
            if (b < 0xE0) state = U_CONT1;
            else if (b == 0xE0) state = U_E0;
            else if (b == 0xED) state = U_ED;
            else if (b < 0xF0) state = U_CONT2;
            else if (b == 0xF0) state = U_F0;
            else if (b < 0xF4) state = U_CONT3;
            else if (b == 0xF4) state = U_F4;
            else return U_REJECT;
            continue;
        }
        const std::uint8_t b = p[i++];
        std::uint8_t lo = 0x80, hi = 0xBF, next = U_ACCEPT;
        switch (state) {
            case U_CONT1: next = U_ACCEPT; break;
            case U_CONT2: next = U_CONT1; break;
            case U_CONT3: next = U_CONT2; break;
            case U_E0: lo = 0xA0, next = U_CONT1; break;
            case U_ED: hi = 0x9F, next = U_CONT1; break;
            case U_F0: lo = 0x90, next = U_CONT2; break;
            case U_F4: hi = 0x8F, next = U_CONT2; break;
            // Only U_REJECT gets here, so a rejected state stays rejected.
            default: return U_REJECT;
        }
        if (b < lo || b > hi) return U_REJECT;
        state = next;
    }
    return state;
}

// Codes a peer may send: 1004-1006 and 1015 are never sent on the wire,
// 1016-2999 are unassigned and 0-999 and 5000 up are outside the registry.
bool valid_close_code(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void take(std::span<std::uint8_t>& input, std::size_t n) { input = input.subspan(n); }

Event event(Event::Kind kind, std::span<const std::uint8_t> payload, std::uint16_t code = close_code::none) {
    return {kind, payload, code, {}};
}

}  // namespace

Event FrameReader::next(std::span<std::uint8_t>& input) {
    if (done_) return final_;
    // The gathered message handed out by the previous call lives in message_, so its storage is
    // freed only now. The caller must be done with that payload before calling again.
    if (release_) {
        release_message();
        release_ = false;
    }
    for (;;) {
        if (in_frame_) {
            const Event e = opcode_ >= opcode::close ? gather_control(input) : gather_data(input);
            // need_more with in_frame_ cleared means that a fragment ended but its message did
            // not: the next header may already be in this same input.
            if (e.kind != Event::Kind::need_more || in_frame_) return e;
            continue;
        }
        if (input.empty()) return {};
        const std::uint8_t* header;
        std::size_t need;
        // The shortcut needs a header that starts here and is whole. input[1] may be looked at
        // only after the test for two bytes, as it decides `need`.
        if (header_size_ == 0 && input.size() >= 2 && input.size() >= (need = client_header_size(input[1]))) {
            header = input.data();
            take(input, need);
        } else {
            // The first two bytes come first because the second gives the full size: 0x85 makes it
            // 2 + 4 = 6, and 0xFE makes it 2 + 2 + 4 = 8.
            if (header_size_ < 2) {
                const std::size_t n = std::min<std::size_t>(2 - header_size_, input.size());
                std::memcpy(header_.data() + header_size_, input.data(), n);
                header_size_ = static_cast<std::uint8_t>(header_size_ + n);
                take(input, n);
                if (header_size_ < 2) return {};
            }
            need = client_header_size(header_[1]);
            const std::size_t n = std::min<std::size_t>(need - header_size_, input.size());
            std::memcpy(header_.data() + header_size_, input.data(), n);
            header_size_ = static_cast<std::uint8_t>(header_size_ + n);
            take(input, n);
            if (header_size_ < need) return {};
            header = header_.data();
            // Only the count is reset; the bytes stay in header_, where begin_frame() reads them
            // next.
            header_size_ = 0;
        }
        const Event e = begin_frame(input, header);
        if (e.kind != Event::Kind::need_more) return e;
    }
}

// Judges a whole header and hands out a frame that is whole in `input` at
// once; otherwise sets up the gathering of its payload (need_more).
Event FrameReader::begin_frame(std::span<std::uint8_t>& input, const std::uint8_t* header) {
    const bool fin = (header[0] & 0x80) != 0;
    const std::uint8_t op = header[0] & 0x0F;
    const std::uint8_t len7 = header[1] & 0x7F;
    if (header[0] & 0x70) return fail(close_code::protocol_error, ERR_RESERVED_BITS);
    if ((op > opcode::binary && op < opcode::close) || op > opcode::pong) return fail(close_code::protocol_error, ERR_OPCODE);
    if (!(header[1] & 0x80)) return fail(close_code::protocol_error, ERR_UNMASKED);

    std::uint64_t len = len7;
    const std::uint8_t* key = header + 2;
    if (len7 == 126) {
        // Lengths are in network order: the bytes 01 00 mean 256. The masking key follows the
        // extended length, so `key` moves past it.
        len = std::uint64_t{header[2]} << 8 | header[3];
        key += 2;
    } else if (len7 == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | header[2 + i];
        key += 8;
    }
    mask_ = key_word(key);

    // A ping or pong may come between the fragments of a message, so this branch leaves
    // message_op_, message_size_, fin_ and utf8_state_ as they are.
    if (op >= opcode::close) {
        // The 16- and 64-bit forms are too long or not canonical here alike.
        if (len7 > MAX_CONTROL_PAYLOAD) return fail(close_code::protocol_error, ERR_CONTROL_SIZE);
        if (!fin) return fail(close_code::protocol_error, ERR_CONTROL_FRAGMENTED);
        if (input.size() >= len) {
            unmask(input.data(), len, mask_);
            const std::span<const std::uint8_t> payload = input.first(len);
            take(input, len);
            return control(op, payload);
        }
        opcode_ = op;
        remaining_ = len;
        control_size_ = 0;
        in_frame_ = true;
        return {};
    }

    // A length must use its shortest form: 100 sent in the 16-bit form is refused, as is 65535 in
    // the 64-bit form.
    if ((len7 == 126 && len < 126) || (len7 == 127 && (len <= 0xFFFF || (len >> 63) != 0)))
        return fail(close_code::protocol_error, ERR_NOT_CANONICAL);
    if (op == opcode::continuation && message_op_ == 0) return fail(close_code::protocol_error, ERR_CONTINUATION);
    if (op != opcode::continuation && message_op_ != 0) return fail(close_code::protocol_error, ERR_DATA_FRAME);
    // Continuations carry their own opcode, so text is refused at a message's first frame, before
    // any of its payload is stored.
    if (op == opcode::text && !limits_.accept_text)
        return refuse(Event::Limit::text, len, close_code::unsupported_data, ERR_TEXT);
    // No overflow: the canonical length is below 2^63, what came before within max_message.
    const std::uint64_t before = op == opcode::continuation ? message_size_ : 0;
    if (len > limits_.max_frame) return refuse(Event::Limit::size, before + len, close_code::too_big, ERR_FRAME_LIMIT);
    // `before` can exceed max_message if set_message_limits() lowered it in the middle of a
    // message; testing that first keeps the subtraction from wrapping.
    if (before > limits_.max_message || len > limits_.max_message - before)
        return refuse(Event::Limit::size, before + len, close_code::too_big, ERR_MESSAGE_LIMIT);

    if (op != opcode::continuation && fin && input.size() >= len) {
        // The common case: the whole message is here, handed out in place.
        unmask(input.data(), len, mask_);
        const std::span<const std::uint8_t> payload = input.first(len);
        take(input, len);
        if (op == opcode::text && !valid_utf8(as_chars(payload))) return fail(close_code::bad_payload, ERR_UTF8);
        return event(op == opcode::text ? Event::Kind::text : Event::Kind::binary, payload);
    }
    if (op != opcode::continuation) {
        message_op_ = op;
        message_size_ = 0;
        utf8_state_ = U_ACCEPT;
    }
    // Counts the announced length at once, whereas message_ grows only as payload arrives, so the
    // limits above are judged before the bytes come.
    message_size_ += len;
    opcode_ = op;
    fin_ = fin;
    remaining_ = len;
    // Set for an empty payload too. next() tests in_frame_ before it asks for input, so an empty
    // fragment is completed in the same call.
    in_frame_ = true;
    return {};
}

Event FrameReader::gather_control(std::span<std::uint8_t>& input) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
    unmask(input.data(), n, mask_);
    mask_ = advance_key(mask_, n);
    std::memcpy(control_.data() + control_size_, input.data(), n);
    take(input, n);
    // begin_frame() admits at most 125 payload bytes, so the sum fits the narrow type.
    control_size_ = static_cast<std::uint8_t>(control_size_ + n);
    remaining_ -= n;
    if (remaining_ != 0) return {};
    in_frame_ = false;
    const std::size_t size = control_size_;
    control_size_ = 0;
    return control(opcode_, std::span<const std::uint8_t>(control_.data(), size));
}

Event FrameReader::gather_data(std::span<std::uint8_t>& input) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
    if (n != 0) {
        unmask(input.data(), n, mask_);
        mask_ = advance_key(mask_, n);
        // Text is checked as it arrives, so a bad byte fails the connection without waiting for
        // the rest of the message. The test is on message_op_ because a continuation frame's own
        // opcode does not say text.
        if (message_op_ == opcode::text) {
            utf8_state_ = utf8_advance(utf8_state_, input.data(), n);
            if (utf8_state_ == U_REJECT) return fail(close_code::bad_payload, ERR_UTF8);
        }
        // Grows with what has arrived, never by what the header announced.
        if (!make_room(n)) return fail(close_code::too_big, ERR_BUDGET);
        // make_room() has already reserved the space, so this insert does not reallocate behind
        // the budget's back.
        message_.insert(message_.end(), input.data(), input.data() + n);
        take(input, n);
        remaining_ -= n;
    }
    if (remaining_ != 0) return {};
    in_frame_ = false;
    if (!fin_) return {};
    // Fragments may split a character, but the message may not end inside one: ending after E2 82
    // leaves U_CONT1 and fails.
    if (message_op_ == opcode::text && utf8_state_ != U_ACCEPT) return fail(close_code::bad_payload, ERR_UTF8);
    const auto kind = message_op_ == opcode::text ? Event::Kind::text : Event::Kind::binary;
    // Clearing the opcode ends the message for at_rest() and for the next header's checks, while
    // release_ keeps its bytes until the next call.
    message_op_ = 0;
    release_ = true;
    return event(kind, message_);
}

Event FrameReader::control(std::uint8_t op, std::span<const std::uint8_t> payload) {
    if (op == opcode::ping) return event(Event::Kind::ping, payload);
    if (op == opcode::pong) return event(Event::Kind::pong, payload);
    if (payload.empty()) return finish(event(Event::Kind::close, {}));
    if (payload.size() == 1) return fail(close_code::protocol_error, ERR_CLOSE_SIZE);
    // The status is in network order: 03 E8 gives 1000.
    const auto code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
    if (!valid_close_code(code)) return fail(close_code::protocol_error, ERR_CLOSE_CODE);
    // A gathered payload already lies in control_, two bytes beyond where the reason goes, so the
    // move must allow for overlap.
    const auto reason = payload.subspan(2);
    if (!valid_utf8(as_chars(reason))) return fail(close_code::bad_payload, ERR_CLOSE_UTF8);
    // Kept in control_ so that the repeats of this event stay valid.
    std::memmove(control_.data(), reason.data(), reason.size());
    return finish(event(Event::Kind::close, std::span<const std::uint8_t>(control_.data(), reason.size()), code));
}

Event FrameReader::fail(std::uint16_t code, std::string_view error) {
    return finish({Event::Kind::fail, {}, code, error});
}

// Unlike fail(), records which limit was hit and the size that the announced frame would have
// brought the message to.
Event FrameReader::refuse(Event::Limit limit, std::uint64_t announced, std::uint16_t code, std::string_view error) {
    return finish({Event::Kind::fail, {}, code, error, limit, announced});
}

// A frame already under way is not judged again: the new limits meet the next data header, though
// make_room() sizes its storage by them at once.
void FrameReader::set_message_limits(std::size_t max_frame, std::size_t max_message, bool accept_text) {
    limits_.max_frame = max_frame;
    limits_.max_message = max_message;
    limits_.accept_text = accept_text;
}

bool FrameReader::make_room(std::size_t more) {
    const std::size_t needed = message_.size() + more;
    const std::size_t capacity = message_.capacity();
    if (needed <= capacity) return true;
    // Doubling, as the vector would, but never past where the message can
    // end (its last frame's end once that frame is under way). Where the
    // budget cannot give that, an eighth more will do, but no less: each
    // copy then moves the storage into room a constant factor larger, so
    // copying costs the same per byte near the budget's end as far from it.
    // Only the step to the message's end may be smaller, and it is the last.
    std::size_t end = limits_.max_message;
    // remaining_ still includes the bytes about to be stored, as gather_data() lowers it only
    // afterwards. With 300 stored and 700 remaining, the end is 1000.
    if (fin_) end = std::min<std::uint64_t>(end, message_.size() + remaining_);
    // With a full capacity of 1000, one byte more and the end far off, 2000 is tried first and
    // then 1125. `needed` is the floor in both, so the new bytes fit whichever is granted.
    const std::size_t doubled = std::max(needed, std::min(capacity * 2, end));
    const std::size_t eighth_more = std::max(needed, std::min(capacity + capacity / 8, end));
    for (const std::size_t grown : {doubled, eighth_more}) {
        // Only the difference is reserved, because budgeted_ already covers this message's earlier
        // storage.
        if (limits_.budget != nullptr && !limits_.budget->try_reserve(grown - budgeted_)) continue;
        budgeted_ = grown;
        message_.reserve(grown);
        return true;
    }
    // Reached only with a budget: without one, the loop returns on its first pass.
    limits_.budget->count_refusal();
    return false;
}

void FrameReader::release_message() {
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    // It goes before its share of the budget is released to other connections.
    std::vector<std::uint8_t>().swap(message_);
    if (limits_.budget != nullptr) limits_.budget->release(budgeted_);
    budgeted_ = 0;
}

// `final_event` may point into control_, which stays untouched here, but not into message_, which
// is freed.
Event FrameReader::finish(Event final_event) {
    release_message();
    release_ = false;
    header_size_ = 0;
    control_size_ = 0;
    in_frame_ = false;
    message_op_ = 0;
    done_ = true;
    final_ = final_event;
    return final_;
}

// True between messages with no part of a header held. A message just handed out may still occupy
// message_ until the next call.
bool FrameReader::at_rest() const { return header_size_ == 0 && !in_frame_ && message_op_ == 0; }

}  // namespace qm::ws
