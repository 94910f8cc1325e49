#pragma once

// Capsules on the CONNECT stream, inside its DATA frames:
// `[type: varint][length: varint][value]`. Of WebTransport's, the session's
// close and drain; any other type is skipped unread.

#include "base/error.hpp"
#include "http3/h3_error.hpp"
#include "http3/varint.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qm::h3 {

namespace capsule_type {
inline constexpr std::uint64_t datagram = 0x00;
inline constexpr std::uint64_t close_webtransport_session = 0x2843;
inline constexpr std::uint64_t drain_webtransport_session = 0x78ae;
}  // namespace capsule_type

inline constexpr std::size_t MAX_CLOSE_REASON_BYTES = 1024;

struct CapsuleEvent {
    enum class Kind : std::uint8_t {
        need_more,  // every byte given has been taken in
        close,      // `code` and `reason` (UTF-8, a view valid until the next call)
        drain,      // the peer asks us to end the session soon
        fail,       // `fault`: the stream is malformed
    };
    Kind kind = Kind::need_more;
    std::uint32_t code = 0;
    std::string_view reason{};
    Fault fault{};
};

// Fed with the DATA frames' payload pieces as they come. After `close`
// nothing more may follow (H3_MESSAGE_ERROR); after `fail` the reader is
// done and repeats it.
class CapsuleReader {
public:
    // Takes bytes from the front of `input`, advancing it, until it has an event.
    CapsuleEvent next(std::span<const std::uint8_t>& input);

    // The stream's data ended: the fault when it cut a capsule short.
    std::optional<Fault> at_end() const;

private:
    enum class State : std::uint8_t { type, length, value, skip, closed, failed };
    CapsuleEvent fail(ErrorCode code, std::string_view reason);

    State state_ = State::type;
    VarintReader varint_;
    std::uint64_t type_ = 0;
    std::uint64_t remaining_ = 0;
    std::array<std::uint8_t, 4 + MAX_CLOSE_REASON_BYTES> value_{};  // a close capsule's value
    std::size_t held_ = 0;
    CapsuleEvent failure_;
};

// A CLOSE_WEBTRANSPORT_SESSION capsule in one HTTP/3 DATA frame; an error
// for a reason over MAX_CLOSE_REASON_BYTES or not UTF-8.
Result<std::vector<std::uint8_t>> encode_close_capsule(std::uint32_t code, std::string_view reason);

// A DRAIN_WEBTRANSPORT_SESSION capsule in one HTTP/3 DATA frame.
std::vector<std::uint8_t> encode_drain_capsule();

}  // namespace qm::h3
