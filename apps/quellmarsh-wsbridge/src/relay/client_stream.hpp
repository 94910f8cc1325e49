#pragma once

#include "base/net.hpp"
#include "relay/worker_buffers.hpp"
#include "transport/transport.hpp"
#include "websocket/output.hpp"
#include "websocket/ws_frame_reader.hpp"

#include <memory>
#include <vector>

namespace qm {

// The client's side of a connection: its transport, the frame reader over
// what it sends and the output towards it.
struct ClientStream {
    ClientStream(std::unique_ptr<Transport> t, WorkerBuffers& worker_buffers, ws::InputBudget* budget)
        : transport(std::move(t)), buffers(worker_buffers), reader(ws::ReaderLimits{.budget = budget}) {}
    ClientStream(const ClientStream&) = delete;
    ClientStream& operator=(const ClientStream&) = delete;

    std::unique_ptr<Transport> transport;
    // The receive buffers of this connection's worker.
    WorkerBuffers& buffers;
    WsOutput output{*transport};
    ws::FrameReader reader;
    // Bytes that arrived behind the handshake message, relayed first.
    std::vector<std::uint8_t> carry;
    // The status of the close that follows a failure reply (none: empty close).
    std::uint16_t close_status = ws::close_code::none;
};

struct ClientRead {
    error_code ec;
    BufferPool<TcpInput>::Lease lease;
    std::span<std::uint8_t> bytes;
};

// Whether the next bytes must be waited for: nothing is carried over, and
// nothing waits inside the transport.
inline bool must_wait(const ClientStream& client) {
    return client.carry.empty() && !client.transport->has_buffered_input();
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
// `reason`, and ends the stream at once.
void close_client(ClientStream& client, std::uint16_t status, std::string_view reason = {});

}  // namespace qm
