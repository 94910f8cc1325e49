#include "relay/per_address_limit.hpp"
#include "base/socket_address.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <random>

namespace qm {

namespace {

// Below this many buckets a table is not worth shrinking.
constexpr std::size_t MIN_BUCKETS = 64;

std::uint64_t big_endian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (const auto byte : bytes) value = value << 8 | byte;
    return value;
}

std::uint64_t random_seed() {
    std::random_device device;
    return std::uint64_t{device()} << 32 | device();
}

}  // namespace

// Unmapping comes first: IPv4-mapped addresses all share the same first 64 bits, so they would
// otherwise be counted together as one /64.
AddressKey AddressKey::of(std::span<const std::uint8_t> address) {
    address = unmap_v4(address);
    if (address.size() == 16) return {big_endian(address.first(8)), true};
    return {big_endian(address.first(4)), false};
}

std::string AddressKey::to_string() const {
    std::array<std::uint8_t, 16> bytes{};
    const unsigned size = is_v6 ? 8 : 4;
    for (unsigned i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(bits >> (8 * (size - 1 - i)));
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(is_v6 ? AF_INET6 : AF_INET, bytes.data(), text, sizeof text);
    return is_v6 ? fmt::format("{}/64", text) : std::string(text);
}

std::size_t AddressKeyHash::operator()(const AddressKey& key) const {
    // splitmix64's finaliser.
    std::uint64_t x = key.bits ^ seed ^ (key.is_v6 ? 0x9e3779b97f4a7c15u : 0);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return static_cast<std::size_t>(x ^ (x >> 31));
}

AddressKeyHash AddressKeyHash::seeded() { return {random_seed()}; }

PerAddressLimit::PerAddressLimit(std::uint32_t limit) : limit_(limit), open_(0, AddressKeyHash::seeded()) {}

bool PerAddressLimit::try_take(const AddressKey& key) {
    // Without this, a limit of 0 would leave a zero count in the table for each refused address.
    if (limit_ == 0) return false;
    const std::lock_guard lock(mutex_);
    auto& open = open_[key];
    if (open == limit_) return false;
    ++open;
    return true;
}

void PerAddressLimit::move(const AddressKey& from, const AddressKey& to) {
    if (from == to) return;
    give_back(from);
    const std::lock_guard lock(mutex_);
    ++open_[to];
}

// As an example of the shrinking, 1000 buckets with 124 entries left (992 < 1000) are rehashed to
// about 500.
void PerAddressLimit::give_back(const AddressKey& key) {
    const std::lock_guard lock(mutex_);
    const auto entry = open_.find(key);
    if (entry == open_.end()) return;
    if (--entry->second != 0) return;
    open_.erase(entry);
    // Erasing frees the node but never the bucket array: after a spike of
    // distinct addresses it is halved and halved again as they go.
    if (open_.bucket_count() > MIN_BUCKETS && open_.size() * 8 < open_.bucket_count())
        open_.rehash(open_.bucket_count() / 2);
}

std::size_t PerAddressLimit::addresses() const {
    const std::lock_guard lock(mutex_);
    return open_.size();
}

std::size_t PerAddressLimit::buckets() const {
    const std::lock_guard lock(mutex_);
    return open_.bucket_count();
}

}  // namespace qm
