#pragma once

#include "base/repeated_warning.hpp"
#include "relay/per_address_limit.hpp"

#include <atomic>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <unordered_map>

namespace qm {

// The log lines of connections refused under the per-address limit, one
// RepeatedWarning per address: a burst, then at most one summary a second
// with the count. Shared by the workers; touched only when a connection is
// refused, or while a summary is held back.
//
// An address takes room while it has been refused within the last period
// or has a summary to come, and never more than `max_addresses` of them do:
// refusals from addresses beyond those share one RepeatedWarning, so that
// many addresses cannot grow the table.
class AddressRefusals {
public:
    using Clock = RepeatedWarning::Clock;
    static constexpr std::size_t MAX_ADDRESSES = 1024;

    explicit AddressRefusals(std::size_t max_addresses = MAX_ADDRESSES);
    AddressRefusals(const AddressRefusals&) = delete;
    AddressRefusals& operator=(const AddressRefusals&) = delete;

    // One more connection from `key` refused at `now`: `summarise(of, n)`
    // first when a summary of the n held back is due (`of` is null for the
    // addresses beyond the table), then `write()` when its lines may go out.
    template <class Write, class Summarise>
    void refuse(const AddressKey& key, Clock::time_point now, Write&& write, Summarise&& summarise) {
        const std::lock_guard lock(mutex_);
        const AddressKey* of = nullptr;
        RepeatedWarning& warnings = warnings_of(key, now, of);
        const auto verdict = warnings.note(now);
        if (verdict.summary != 0) summarise(of, verdict.summary);
        if (verdict.write) write();
        if (warnings.holds_back()) holds_back_.store(true, std::memory_order_relaxed);
    }

    // The summaries due by `now` that no refusal has carried (the flood has
    // stopped), as `summarise(of, n)`; addresses that need no more room are
    // forgotten on the way. Cheap while nothing is held back.
    template <class Summarise>
    void summarise_due(Clock::time_point now, Summarise&& summarise) {
        if (!holds_back()) return;
        const std::lock_guard lock(mutex_);
        // Summaries fall due a period apart: a walk each quarter of one is
        // enough, however many connections come meanwhile.
        if (now < next_walk_) return;
        next_walk_ = now + RepeatedWarning::PERIOD / 4;
        bool held = false;
        for (auto entry = by_address_.begin(); entry != by_address_.end();) {
            if (const auto n = entry->second.due_summary(now)) summarise(&entry->first, n);
            held |= entry->second.holds_back();
            entry = entry->second.is_fresh(now) ? by_address_.erase(entry) : std::next(entry);
        }
        if (const auto n = beyond_.due_summary(now)) summarise(static_cast<const AddressKey*>(nullptr), n);
        held |= beyond_.holds_back();
        holds_back_.store(held, std::memory_order_relaxed);
    }

    bool holds_back() const { return holds_back_.load(std::memory_order_relaxed); }
    // Addresses with room in the table.
    std::size_t addresses() const;

private:
    // The warnings of `key`, naming it in `of`; or, when the table is full
    // even of addresses that still need their room, those of the addresses beyond it.
    RepeatedWarning& warnings_of(const AddressKey& key, Clock::time_point now, const AddressKey*& of);

    const std::size_t max_addresses_;
    mutable std::mutex mutex_;
    std::unordered_map<AddressKey, RepeatedWarning, AddressKeyHash> by_address_;
    RepeatedWarning beyond_;
    // When the table was last cleared of addresses that need no more room.
    Clock::time_point swept_{};
    Clock::time_point next_walk_{};
    // Some summary is held back: the one flag read without the lock.
    std::atomic<bool> holds_back_{false};
};

// The line that summarises `held_back` refusals under a per-address limit
// of `limit` from `of` (null: from the addresses beyond the table).
void log_refusal_summary(const AddressKey* of, std::uint64_t held_back, std::uint32_t limit);

// The summaries that are due, written; reads no clock while nothing is held back.
void log_due_refusal_summaries(AddressRefusals& refusals, std::uint32_t limit);

}  // namespace qm
