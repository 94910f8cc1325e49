#pragma once

#include "base/error.hpp"
#include "base/socket_address.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::webtransport {

// The extended CONNECT that opens a WebTransport session, checked and
// decoded; the views live only as long as the connect_request() call.
struct ConnectRequest {
    std::string_view authority;
    std::string_view path;
    std::optional<std::string_view> origin;
};

// 200 accepts the session; any other status refuses it with that status.
struct ConnectAnswer {
    std::uint16_t status = 200;

    static ConnectAnswer accept() { return {200}; }
    static ConnectAnswer refuse(std::uint16_t status) { return {status}; }
    bool accepted() const { return status == 200; }
};

// How a session (or, before one, its QUIC connection) ended.
struct SessionEnd {
    enum class Cause : std::uint8_t {
        peer_closed,           // CLOSE_WEBTRANSPORT_SESSION from the client: `code`, `reason`
        connect_stream_ended,  // the client ended or reset the CONNECT stream without a close
        connection_closed,     // the QUIC connection ended under the session (timeout, peer, lost)
        fault,                 // an HTTP/3 or WebTransport error of the peer's; we closed
        refused,               // our connect_request() answer refused it: `code` is the status
        local_close,           // our own close(): `code`, `reason`
    };
    Cause cause;
    std::uint32_t code = 0;
    std::string reason;
    // Ok for a close from either side; else what went wrong, with context.
    Result<void> outcome;
};

// What the relay hears from one WebTransport session. Every call comes on
// the connection's worker thread; the relay may call back into the
// H3Connection from any of them except gone().
class SessionEvents {
public:
    // The client asks for a session. Called at most once per connection.
    virtual ConnectAnswer connect_request(const ConnectRequest& request) = 0;
    // Bytes of the client's first bidirectional stream of the session, in
    // order, as they come; `fin`: the client has ended its side.
    virtual void hello_data(std::span<const std::uint8_t> bytes, bool fin) = 0;
    // One frame (port first), from an HTTP datagram or a stream record.
    virtual void frame_in(std::span<const std::uint8_t> frame) = 0;
    // A send_frame() that answered stream_full may be tried again.
    virtual void writable() = 0;
    // The client moved to another address, validated.
    virtual void path_changed(const SocketAddress& peer) = 0;
    // The session has ended, or the connection before it opened one. Once;
    // the QUIC connection may still be closing after it.
    virtual void ended(const SessionEnd& end) = 0;
    // The QUIC connection is gone: the last call, after which the
    // H3Connection may be destroyed (it touches nothing after this returns).
    virtual void gone() = 0;

protected:
    ~SessionEvents() = default;
};

}  // namespace qm::webtransport
