#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

namespace qm {

// What open connections are counted by: an IPv4 address whole, an IPv6
// address by its /64, the least a subscriber is given. An IPv4-mapped IPv6
// address counts as the IPv4 address it carries.
struct AddressKey {
    std::uint64_t bits = 0;  // the IPv4 address, or the /64's first 64 bits
    bool is_v6 = false;

    // `address` is 4 or 16 bytes in network order.
    static AddressKey of(std::span<const std::uint8_t> address);
    // "203.0.113.7" or "2001:db8:1:2::/64".
    std::string to_string() const;

    friend bool operator==(const AddressKey&, const AddressKey&) = default;
};

// Addresses are the client's to choose, within a network: a table keyed by
// them mixes them with a seed of its own so that they cannot be picked to
// collide.
struct AddressKeyHash {
    std::uint64_t seed;
    std::size_t operator()(const AddressKey& key) const;
    static AddressKeyHash seeded();
};

// Open connections per client address, shared by every worker. Touched
// when a connection opens and when it ends, never per datagram, so one
// mutex is enough. An address takes memory only while it has connections
// open.
class PerAddressLimit {
public:
    explicit PerAddressLimit(std::uint32_t limit);
    PerAddressLimit(const PerAddressLimit&) = delete;
    PerAddressLimit& operator=(const PerAddressLimit&) = delete;

    // A place for one more connection from `key`; false when it already has `limit`.
    bool try_take(const AddressKey& key);
    // A client that moved to another address (QUIC path migration): its
    // place goes with it, even past `to`'s limit, as it is the same client.
    void move(const AddressKey& from, const AddressKey& to);
    // Gives back a place that try_take gave; anything else is ignored.
    void give_back(const AddressKey& key);

    std::uint32_t limit() const { return limit_; }
    // Addresses with a connection open.
    std::size_t addresses() const;
    // The table's bucket array, which shrinks again after a spike of addresses.
    std::size_t buckets() const;

private:
    const std::uint32_t limit_;
    mutable std::mutex mutex_;
    std::unordered_map<AddressKey, std::uint32_t, AddressKeyHash> open_;
};

}  // namespace qm
