#pragma once

#include "base/net.hpp"

#include <span>

namespace qm {

class TlsSession;

// The client's byte stream: the socket itself, or TLS over it once a
// session is there. Reads and writes never wait; their awaitable forms wait
// for the socket in whichever direction the stream needs.
struct ClientIo {
    TcpSocket& socket;
    TlsSession* tls = nullptr;

    std::size_t read_some(std::span<std::uint8_t> into, error_code& ec) const;
    std::size_t write_some(std::span<const asio::const_buffer> buffers, error_code& ec) const;
    // What a read or write that would block waits for.
    tcp::socket::wait_type wait_for_read() const;

    // At least one byte, or the error that ended the stream.
    Awaitable<std::pair<error_code, std::size_t>> async_read_some(std::span<std::uint8_t> into) const;
    Awaitable<error_code> async_write_all(std::span<const std::uint8_t> bytes) const;
};

}  // namespace qm
