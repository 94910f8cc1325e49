#pragma once

#include "base/net.hpp"
#include "relay/worker_buffers.hpp"
#include "websocket/output.hpp"
#include "websocket/tls_session.hpp"
#include "websocket/ws_frame_reader.hpp"

#include <vector>

namespace qm {

// The client's side of a connection once upgraded: the TCP stream, the
// frame reader over what it sends and the output towards it.
struct ClientStream {
    ClientStream(TcpSocket s, WorkerBuffers& worker_buffers, ws::InputBudget* budget = nullptr)
        : socket(std::move(s)), buffers(worker_buffers), reader(ws::ReaderLimits{.budget = budget}) {}
    ClientStream(const ClientStream&) = delete;
    ClientStream& operator=(const ClientStream&) = delete;

    TcpSocket socket;
    // TLS over the socket, once its handshake has begun; none: plain.
    std::unique_ptr<TlsSession> tls;
    // The receive buffers of this connection's worker.
    WorkerBuffers& buffers;
    WsOutput output{socket};
    ws::FrameReader reader;
    // Bytes that arrived behind the handshake message, relayed first.
    std::vector<std::uint8_t> carry;
    // The status of the close that follows a failure reply (none: empty close).
    std::uint16_t close_status = ws::close_code::none;

    ClientIo io() { return {socket, tls.get()}; }
    // From now on through TLS.
    void use_tls(std::unique_ptr<TlsSession> session) {
        tls = std::move(session);
        output.use_tls(tls.get());
    }
};

struct ClientRead {
    error_code ec;
    BufferPool<TcpInput>::Lease lease;
    std::span<std::uint8_t> bytes;
};

// Whether the next bytes must be waited for: nothing is carried over, and
// nothing waits inside TLS.
inline bool must_wait(const ClientStream& client) {
    return client.carry.empty() && !(client.tls && client.tls->has_buffered_input());
}

// The next bytes from the client, once must_wait() is false or the stream
// is readable: first what was carried over, else one non-blocking read into
// a buffer borrowed from the worker, so that a connection waiting for its
// client holds no buffer. would_block: wait again.
ClientRead take_client_bytes(ClientStream& client);

// A look at the client's stream that takes nothing from it: success when
// bytes wait, would_block when nothing has come, eof once the client has
// ended its stream, else the stream's error.
error_code peek_client(ClientStream& client);

// Queues a close carrying `status` (none: an empty close) and `reason`
// behind whatever output is pending and tries to send it now; never waits.
void send_close(ClientStream& client, std::uint16_t status, std::string_view reason = {});

// Answers with a close carrying `status` (none: an empty close) and
// `reason`, and ends the TCP side at once.
void close_client(ClientStream& client, std::uint16_t status, std::string_view reason = {});

// Ends the stream now, with TLS's close_notify where TLS is up.
inline void close_now(ClientStream& client) { close_now(client.socket, client.tls.get()); }

}  // namespace qm
