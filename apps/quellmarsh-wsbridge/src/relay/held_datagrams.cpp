/*
 * Packs datagrams back to back as a small header plus payload in one growing buffer, charging its
 * capacity to the budget. hold() checks the limits, has make_room() grow the buffer, then appends;
 * discard() gives everything back.
 */
#include "relay/held_datagrams.hpp"

#include <algorithm>
#include <cstdint>

namespace qm {

HeldDatagrams::Outcome HeldDatagrams::hold(std::uint16_t port, std::span<const std::uint8_t> payload) {
    // payload_bytes_ never exceeds PAYLOAD_LIMIT, so the subtraction cannot wrap.
    Outcome outcome = Outcome::held;
    // Longer than a record's length can say: no UDP datagram is.
    if (dropping_ || count_ == COUNT_LIMIT || payload.size() > PAYLOAD_LIMIT - payload_bytes_ ||
        payload.size() > UINT16_MAX)
        outcome = Outcome::over_limit;
    else if (!make_room(sizeof(Header) + payload.size()))
        outcome = Outcome::over_budget;
    if (outcome != Outcome::held) {
        dropping_ = true;
        ++dropped_;
        return outcome;
    }
    const Header header{port, static_cast<std::uint16_t>(payload.size())};
    std::memcpy(buffer_.get() + used_, &header, sizeof header);
    if (!payload.empty()) std::memcpy(buffer_.get() + used_ + sizeof header, payload.data(), payload.size());
    used_ += sizeof header + payload.size();
    ++count_;
    payload_bytes_ += payload.size();
    return Outcome::held;
}

// Doubling up to the most the limits let it hold; where the budget cannot
// give that, exactly what is needed.
bool HeldDatagrams::make_room(std::size_t more) {
    const std::size_t needed = used_ + more;
    if (needed <= capacity_) return true;
    // hold() has already checked the limits, which keeps `needed` within MAX_BYTES as clamp
    // requires. From capacity 104, needing 150 tries 208 first, then 150.
    const std::size_t doubled = std::clamp(capacity_ * 2, needed, MAX_BYTES);
    for (const std::size_t grown : {doubled, needed}) {
        if (budget_ != nullptr && !budget_->try_reserve(grown - capacity_)) continue;
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
        if (used_ != 0) std::memcpy(bigger.get(), buffer_.get(), used_);
        buffer_ = std::move(bigger);
        capacity_ = grown;
        return true;
    }
    return false;
}

// Clearing dropping_ lets a new prefix start.
void HeldDatagrams::discard() {
    buffer_.reset();
    if (budget_ != nullptr) budget_->release(capacity_);
    capacity_ = used_ = count_ = payload_bytes_ = 0;
    dropping_ = false;
}

}  // namespace qm
