#pragma once

// The PROXY protocol header a load balancer puts in front of a TCP stream, in
// its text (version 1) and binary (version 2) forms, read as a pure function
// of the bytes received so far: no I/O, no allocation.

#include "base/socket_address.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qm {

// The longest version 1 line, CRLF included.
inline constexpr std::size_t MAX_PROXY_V1_BYTES = 107;
// A version 2 header before its address block: signature, version and
// command, family and transport, length.
inline constexpr std::size_t PROXY_V2_FIXED_BYTES = 16;

struct ProxyHeader {
    enum class Kind : std::uint8_t {
        proxied,  // a TCP connection from `source` to `destination` was relayed
        local,    // version 1 UNKNOWN or version 2 LOCAL: the TCP peer stays the peer
    };
    Kind kind = Kind::local;
    std::uint8_t version = 1;
    SocketAddress source;       // with `proxied` only
    SocketAddress destination;  // with `proxied` only
    std::size_t length = 0;     // bytes the header took; what follows belongs to the client
};

struct ProxyHeaderRead {
    enum class Status : std::uint8_t {
        need_more,  // nothing wrong so far; call again with more bytes
        done,       // `header` is complete
        fail,       // `error` says why; no more bytes can make it valid
    };
    Status status = Status::need_more;
    ProxyHeader header;
    // With `fail`: a short, stable text (static storage), e.g. "missing header".
    std::string_view error;
};

// Reads the header at the front of everything received so far; each call
// starts over, and costs at most the header's own bytes. Bytes that cannot
// begin either signature fail at once ("missing header"), so a client that
// speaks HTTP straight away is not kept waiting for more.
//
// Version 1 is read strictly: single spaces, addresses valid for their
// family (IPv4 dotted quads without leading zeros), ports in decimal from 0
// to 65535 without leading zeros, CRLF within MAX_PROXY_V1_BYTES. UNKNOWN
// may carry anything up to its CRLF. Faults are found as early as the bytes
// show them, not only at the CRLF.
//
// Version 2: command LOCAL (any family; the address block is skipped) or
// PROXY over TCP (AF_INET or AF_INET6 with STREAM). The TLVs after the
// addresses are skipped unread. A header whose declared length takes it past
// `max_bytes` fails as soon as the length arrives.
ProxyHeaderRead read_proxy_header(std::string_view received, std::size_t max_bytes);

inline ProxyHeaderRead read_proxy_header(std::span<const std::uint8_t> received, std::size_t max_bytes) {
    return read_proxy_header(std::string_view(reinterpret_cast<const char*>(received.data()), received.size()),
                             max_bytes);
}

}  // namespace qm
