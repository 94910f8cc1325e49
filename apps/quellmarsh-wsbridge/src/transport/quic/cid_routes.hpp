#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace qm::quic {

// A connection ID as a map key.
struct CidKey {
    std::uint8_t length = 0;
    std::uint8_t bytes[NGTCP2_MAX_CIDLEN]{};

    CidKey() = default;
    CidKey(const std::uint8_t* data, std::size_t size) : length(static_cast<std::uint8_t>(size)) {
        std::memcpy(bytes, data, size);
    }
    explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}

    friend bool operator==(const CidKey& a, const CidKey& b) {
        return a.length == b.length && std::memcmp(a.bytes, b.bytes, a.length) == 0;
    }
};

struct CidKeyHash {
    std::size_t operator()(const CidKey& key) const {
        // Our IDs are random past their first byte; a client's Initial ID
        // is the client's choice, so it is hashed whole.
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.bytes), key.length));
    }
};

template <class T>
using CidRoutes = std::unordered_map<CidKey, T, CidKeyHash>;

}  // namespace qm::quic
