#include "relay/address_refusals.hpp"

#include "base/log.hpp"

namespace qm {

AddressRefusals::AddressRefusals(std::size_t max_addresses)
    : max_addresses_(max_addresses), by_address_(0, AddressKeyHash::seeded()) {}

RepeatedWarning& AddressRefusals::warnings_of(const AddressKey& key, Clock::time_point now, const AddressKey*& of) {
    auto entry = by_address_.find(key);
    // A full table makes room by forgetting addresses that no longer need
    // it, at most once a period: a walk per refusal would cost the flood's
    // every connection a walk of the table.
    if (entry == by_address_.end() && by_address_.size() >= max_addresses_ && now - swept_ >= RepeatedWarning::PERIOD) {
        swept_ = now;
        std::erase_if(by_address_, [now](const auto& kept) { return kept.second.is_fresh(now); });
    }
    if (entry == by_address_.end() && by_address_.size() < max_addresses_) entry = by_address_.try_emplace(key).first;
    if (entry == by_address_.end()) return beyond_;
    of = &entry->first;
    return entry->second;
}

std::size_t AddressRefusals::addresses() const {
    const std::lock_guard lock(mutex_);
    return by_address_.size();
}

void log_refusal_summary(const AddressKey* of, std::uint64_t held_back, std::uint32_t limit) {
    if (of == nullptr) {
        QM_INFO("suppressed {} more refused connections from other addresses: too many connections from one address "
                "(limit {})",
                held_back, limit);
        return;
    }
    const log::Peer key{of->to_string()};
    QM_PEER_INFO(key, "suppressed {} more refused connections: too many connections from {} (limit {})", held_back,
                 key.address, limit);
}

void log_due_refusal_summaries(AddressRefusals& refusals, std::uint32_t limit) {
    if (!refusals.holds_back()) return;
    refusals.summarise_due(AddressRefusals::Clock::now(), [limit](const AddressKey* of, std::uint64_t held_back) {
        log_refusal_summary(of, held_back, limit);
    });
}

}  // namespace qm
