#pragma once

#include "websocket/input_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace qm {

// What the game server sends a session while no client is attached: kept in
// arrival order, in one buffer that grows as needed and is freed once
// emptied. It holds a prefix of what came: after the first datagram it
// drops, it drops every later one too, so that the client never sees a gap
// followed by more. The buffer's room is taken from the input budget and
// given back when emptied. One thread only.
class HeldDatagrams {
public:
    static constexpr std::size_t PAYLOAD_LIMIT = 64 * 1024;
    // Empty datagrams weigh nothing against the payload limit; their record
    // headers are bounded by this.
    static constexpr std::size_t COUNT_LIMIT = 4096;

    enum class Outcome : std::uint8_t { held, over_limit, over_budget };

    // Null budget: none to charge.
    explicit HeldDatagrams(ws::InputBudget* budget) : budget_(budget) {}
    HeldDatagrams(const HeldDatagrams&) = delete;
    HeldDatagrams& operator=(const HeldDatagrams&) = delete;
    ~HeldDatagrams() { discard(); }

    Outcome hold(std::uint16_t port, std::span<const std::uint8_t> payload);

    // Calls visit(port, payload) for each, oldest first, then empties and
    // frees the buffer. The payload spans last only for their call.
    template <class Visit>
    void take(Visit&& visit) {
        for (std::size_t at = 0; at < used_;) {
            Header header;
            std::memcpy(&header, buffer_.get() + at, sizeof header);
            at += sizeof header;
            visit(header.port, std::span<const std::uint8_t>(buffer_.get() + at, header.length));
            at += header.length;
        }
        discard();
    }
    // Empties and frees the buffer; what was dropped stays counted.
    void discard();

    std::size_t count() const { return count_; }
    std::size_t payload_bytes() const { return payload_bytes_; }
    // What the buffer holds of the budget now.
    std::size_t budgeted() const { return capacity_; }
    std::uint64_t dropped() const { return dropped_; }

private:
    struct Header {
        std::uint16_t port;
        std::uint16_t length;
    };
    static constexpr std::size_t MAX_BYTES = PAYLOAD_LIMIT + COUNT_LIMIT * sizeof(Header);

    bool make_room(std::size_t more);

    ws::InputBudget* budget_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::size_t count_ = 0;
    std::size_t payload_bytes_ = 0;
    std::uint64_t dropped_ = 0;
    bool dropping_ = false;
};

}  // namespace qm
