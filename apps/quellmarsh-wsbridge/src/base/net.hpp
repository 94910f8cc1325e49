#pragma once

// Namespace aliases and small conversions shared by the network modules.

#include "base/error.hpp"
#include "base/socket_address.hpp"

#include <boost/asio.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace qm {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using error_code = boost::system::error_code;

// Every coroutine runs on one worker's io_context; naming its executor type
// spares each completion the type-erased executor and its allocation.
using Executor = asio::io_context::executor_type;
template <class T>
using Awaitable = asio::awaitable<T, Executor>;

// Completion token: errors come back as the first tuple element, never thrown.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable_t<Executor>{});

// "{message} (os error {n})" for system errors; the layer's own text otherwise.
Error to_error(const error_code& ec);

// The address of a parsed literal, with its scope id.
asio::ip::address to_address(const SocketAddress& literal);

// An address's bytes in network order, as the policies take them: 4 for
// IPv4, 16 for IPv6.
struct AddressBytes {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t size = 0;
    operator std::span<const std::uint8_t>() const { return {bytes.data(), size}; }
};
AddressBytes address_bytes(const asio::ip::address& address);

// "1.2.3.4:80" or "[::1]:80". fmt, not string operator+: GCC 12 warns
// -Wrestrict (falsely) on "[" + std::string&&.
template <class Endpoint>
std::string endpoint_text(const Endpoint& ep) {
    const auto addr = ep.address();
    return addr.is_v6() ? fmt::format("[{}]:{}", addr.to_string(), ep.port())
                        : fmt::format("{}:{}", addr.to_string(), ep.port());
}

}  // namespace qm

namespace qm {

// Sockets bound to a worker's own io_context: no type-erased executor on the hot path.
using TcpSocket = tcp::socket::rebind_executor<asio::io_context::executor_type>::other;
using UdpSocket = udp::socket::rebind_executor<asio::io_context::executor_type>::other;

}  // namespace qm
