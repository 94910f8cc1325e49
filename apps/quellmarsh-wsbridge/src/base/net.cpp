/*
 * Converts Boost error codes and Asio addresses to and from the program's own types.
 */
#include "base/net.hpp"

namespace qm {

Error to_error(const error_code& ec) {
    const auto& category = ec.category();
    // Only these two categories carry operating system error numbers; Asio's end-of-file, for one,
    // has a category of its own, so its value would mislead.
    if (category == boost::system::system_category() || category == boost::system::generic_category())
        return Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    return Error(ec.message());
}

asio::ip::address to_address(const SocketAddress& literal) {
    if (literal.is_v6) {
        asio::ip::address_v6::bytes_type bytes;
        std::copy(literal.bytes.begin(), literal.bytes.end(), bytes.begin());
        return asio::ip::address_v6(bytes, literal.scope_id);
    }
    return asio::ip::address_v4({literal.bytes[0], literal.bytes[1], literal.bytes[2], literal.bytes[3]});
}

AddressBytes address_bytes(const asio::ip::address& address) {
    AddressBytes out;
    // An IPv4-mapped IPv6 address counts as IPv6 here and keeps all 16 bytes. The scope id is not
    // carried over.
    if (address.is_v4()) {
        const auto v4 = address.to_v4().to_bytes();
        std::copy(v4.begin(), v4.end(), out.bytes.begin());
        out.size = v4.size();
    } else {
        out.bytes = address.to_v6().to_bytes();
        out.size = out.bytes.size();
    }
    return out;
}

}  // namespace qm
