/*
 * Relays traffic between one WebSocket client and its game server's UDP socket, batching system
 * calls both ways. From the client, relay_client_frames takes events out of one read, queues
 * routed binary messages in the leased SendBatch, and flushes it through send_batch when it is
 * full, when a payload would not outlive the next event, and before returning. From the server,
 * relay_datagrams takes one batch, filters it by source, frames each datagram inside its own
 * receive slot and writes all the frames together. Queued entries are pointers, not copies, so the
 * bytes behind them must stay untouched until they are sent.
 */
#include "relay/forward.hpp"

#include "protocol/frame.hpp"
#include "base/log.hpp"
#include "websocket/ws_frame.hpp"

#include <cerrno>
#include <cstring>
#include <optional>

namespace qm {

namespace {

error_code last_system_error() { return {errno, boost::system::system_category()}; }

// EINTR belongs here because an interrupted call has not failed: send_batch waits and tries again,
// and relay_datagrams returns as if nothing had arrived.
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Both reasons for a drop share path.drop_warnings, so alternating between them does not get a
// sender two separate allowances of log lines.
template <class Write>
void warn_of_drop(const RelayPath& path, Write&& write) {
    warn_repeated(path.drop_warnings, write, [&](std::uint64_t held_back) { summarise_drop_warnings(path.peer, held_back); });
}

// Sends the batched datagrams, waiting while the socket's buffer is full.
Awaitable<Result<void>> send_batch(const log::Peer& peer, UdpSocket& udp, SendBatch& batch,
                                   ConnectionCounters& metrics) {
    std::size_t done = 0;
    while (done < batch.size) {
        // The kernel may take only part of the batch. With 10 queued and 6 taken, `done` becomes 6
        // and the next call offers the 4 headers from index 6 on, so nothing is sent twice or
        // skipped.
        const int sent = ::sendmmsg(udp.native_handle(), batch.headers.data() + done,
                                    static_cast<unsigned>(batch.size - done), MSG_DONTWAIT);
        if (sent < 0 && would_block(errno)) {
            auto [wait_ec] = co_await udp.async_wait(udp::socket::wait_write, use_tuple);
            if (wait_ec)
                co_return to_error(wait_ec).context(
                    fmt::format("[{}] udp send_to {}", peer, endpoint_text(batch.destinations[done])));
            continue;
        }
        // sendmmsg reports an error only when the first message offered fails, so the destination
        // to name is the one at `done`.
        if (sent < 0)
            co_return to_error(last_system_error())
                .context(fmt::format("[{}] udp send_to {}", peer, endpoint_text(batch.destinations[done])));
        for (std::size_t i = done; i < done + static_cast<std::size_t>(sent); ++i) {
            const auto expected = batch.payloads[i].iov_len;
            const auto bytes = batch.headers[i].msg_len;
            if (bytes != expected)
                co_return Error(fmt::format("[{}] short udp write to {}: {}/{} bytes", peer,
                                            endpoint_text(batch.destinations[i]), bytes, expected));
            metrics.relayed(Direction::to_server, bytes);
            QM_PEER_TRACE(peer, "ws→udp {} bytes → {}", bytes, endpoint_text(batch.destinations[i]));
        }
        done += static_cast<std::size_t>(sent);
    }
    // Emptied only once everything is out, so a second flush with nothing new queued does nothing.
    batch.size = 0;
    co_return Result<void>{};
}

// The caller must flush before the batch holds SEND_BATCH entries, as there is no bounds check
// here. The header points at the batch's own destination and iovec arrays and at the caller's
// payload, so neither the batch nor the payload may move before send_batch. The const_cast is only
// for iovec's type: sending reads the bytes.
void add_datagram(SendBatch& batch, const udp::endpoint& destination, std::span<const std::uint8_t> payload) {
    const auto i = batch.size++;
    batch.destinations[i] = destination;
    batch.payloads[i] = {const_cast<std::uint8_t*>(payload.data()), payload.size()};
    auto& header = batch.headers[i];
    header = {};
    header.msg_hdr.msg_name = batch.destinations[i].data();
    header.msg_hdr.msg_namelen = static_cast<socklen_t>(batch.destinations[i].size());
    header.msg_hdr.msg_iov = &batch.payloads[i];
    header.msg_hdr.msg_iovlen = 1;
}

// Tells a message that lies in the read buffer, which stays valid for the whole read, from one the
// reader gathered in storage of its own.
bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// A fault of the client's that ends its connection, as the close it is sent names it.
struct ClientFault {
    std::uint16_t status;
    std::string_view reason;
};
// Changing the limit stops the build here until the text of DATAGRAM_TOO_BIG is changed with it.
static_assert(MAX_PACKET_BYTES == 4096, "the reason below names the limit");
constexpr ClientFault TEXT_MESSAGE{ws::close_code::unsupported_data, "text messages are not part of the protocol"};
constexpr ClientFault DATAGRAM_TOO_BIG{ws::close_code::too_big, "datagram over 4096 bytes"};
constexpr ClientFault NO_PORT{ws::close_code::protocol_error, "message shorter than its 2-byte port"};
constexpr ClientFault PORT_NOT_ROUTED{ws::close_code::policy_violation, "destination port not routed"};

Error decode_error(Error error, const log::Peer& peer) {
    return std::move(error).context(fmt::format("[{}] decode ws frame", peer));
}

Error text_error(const log::Peer& peer) {
    return Error(fmt::format("[{}] post-handshake non-binary ws frame is not part of the protocol", peer));
}

// The copy is capped at the endpoint's capacity, whatever length the kernel reported for the
// address.
udp::endpoint endpoint_of(const sockaddr_storage& storage, socklen_t size) {
    udp::endpoint endpoint;
    std::memcpy(endpoint.data(), &storage, std::min<std::size_t>(size, endpoint.capacity()));
    return endpoint;
}

}  // namespace

void accept_datagram_frames_only(ws::FrameReader& reader) {
    reader.set_message_limits(MAX_FRAME_BYTES, MAX_FRAME_BYTES, false);
}

Awaitable<std::optional<Result<void>>> relay_client_frames(const RelayPath& path, ClientRead& read) {
    const auto& peer = path.peer;
    auto& client = path.client;
    auto& udp = path.udp;
    const auto& route = path.route;
    auto& metrics = path.metrics;
    auto& batch = read.lease->batch;
    // A send that failed leaves its count behind, and those entries may point at bytes that are
    // gone.
    batch.size = 0;
    // Keeps the bounds of the whole read for the inside() test, apart from the `input` span handed
    // to the reader.
    const std::span<const std::uint8_t> buffer = read.bytes;
    std::span<std::uint8_t> input = read.bytes;
    // Whatever ends the connection, the datagrams before it still go out.
    const auto end_with = [&](Result<void> outcome) -> Awaitable<std::optional<Result<void>>> {
        if (auto sent = co_await send_batch(peer, udp, batch, metrics); !sent) co_return std::move(sent);
        co_return std::move(outcome);
    };
    // The close goes out after the queued datagrams, and also when sending them failed. In that
    // case the outcome is the send error, not the client's fault.
    const auto end_with_fault = [&](Error error, ClientFault fault) -> Awaitable<std::optional<Result<void>>> {
        auto outcome = co_await end_with(std::move(error));
        close_client(client, fault.status, fault.reason);
        co_return outcome;
    };
    for (;;) {
        const auto event = client.reader.next(input);
        switch (event.kind) {
            case ws::Event::Kind::need_more:
                // The queued payloads point into this read's bytes, so they must go out before the
                // caller gets the buffer back.
                if (auto sent = co_await send_batch(peer, udp, batch, metrics); !sent) co_return std::move(sent);
                co_return std::nullopt;
            case ws::Event::Kind::binary: {
                auto frame = decode_frame(event.payload);
                // The size picks the close reason: a 1-byte message cannot hold the 2-byte port
                // and gets NO_PORT, and any other message that does not decode gets
                // DATAGRAM_TOO_BIG.
                if (!frame)
                    co_return co_await end_with_fault(
                        decode_error(std::move(frame).error(), peer),
                        event.payload.size() < PORT_PREFIX_BYTES ? NO_PORT : DATAGRAM_TOO_BIG);
                // The client chooses only the port. The address comes from the route, so a frame
                // cannot direct a datagram to another host.
                if (!route.allows(frame->port))
                    co_return co_await end_with_fault(
                        Error(fmt::format("[{}] ws frame destination port {} not on allowlist (login={}, world={})",
                                          peer, frame->port, route.login_port, route.world_port)),
                        PORT_NOT_ROUTED);
                add_datagram(batch, udp::endpoint(route.server_ip, frame->port), frame->payload);
                // A message gathered by the reader lives only until its next call.
                if (batch.size == SEND_BATCH || !inside(event.payload, buffer))
                    if (auto sent = co_await send_batch(peer, udp, batch, metrics); !sent) co_return std::move(sent);
                break;
            }
            // The pong is written at once, ahead of datagrams still queued; those go to the
            // server, so their order against it does not matter. If the write fails, the queue is
            // flushed but no close is attempted.
            case ws::Event::Kind::ping:
                if (auto ec = client.output.write_frame(ws::opcode::pong, event.payload))
                    co_return co_await end_with(to_error(ec).context(fmt::format("[{}] ws read", peer)));
                break;
            case ws::Event::Kind::pong:
                break;
            // The client's own close counts as success unless the final flush fails, and is
            // answered with the code the reader gives.
            case ws::Event::Kind::close: {
                QM_PEER_DEBUG(peer, "received ws close");
                auto outcome = co_await end_with(Result<void>{});
                close_client(client, event.code);
                co_return outcome;
            }
            case ws::Event::Kind::fail: {
                // Refused from its header: it ends as it would have once whole.
                if (event.limit == ws::Event::Limit::text)
                    co_return co_await end_with_fault(text_error(peer), TEXT_MESSAGE);
                // The announced length includes the port, so the error gives the datagram's share:
                // 5000 announced bytes are reported as 4998.
                if (event.limit == ws::Event::Limit::size)
                    co_return co_await end_with_fault(
                        decode_error(frame_payload_too_large(event.announced - PORT_PREFIX_BYTES), peer),
                        DATAGRAM_TOO_BIG);
                auto outcome =
                    co_await end_with(Error(std::string(event.error)).context(fmt::format("[{}] ws read", peer)));
                close_client(client, event.code);
                co_return outcome;
            }
            // A text message that arrives whole ends the connection just as one refused from its
            // header does.
            case ws::Event::Kind::text: co_return co_await end_with_fault(text_error(peer), TEXT_MESSAGE);
        }
    }
}

std::optional<Error> relay_datagrams(const RelayPath& path) {
    const auto& peer = path.peer;
    const auto& route = path.route;
    auto& metrics = path.metrics;
    auto lease = path.client.buffers.udp.acquire();
    auto& in = *lease;
    in.prepare();
    // One call takes at most RECEIVE_BATCH datagrams and leaves the rest in the socket for a later
    // call. Only the first `received` slots are filled.
    const int received = ::recvmmsg(path.udp.native_handle(), in.headers.data(), RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
    if (received < 0 && would_block(errno)) return std::nullopt;
    if (received < 0) return to_error(last_system_error()).context(fmt::format("[{}] udp recv_from", peer));

    std::size_t frames = 0;
    std::optional<Error> failure;
    for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
        const auto source = endpoint_of(in.sources[i], in.headers[i].msg_hdr.msg_namelen);
        const std::size_t size = in.headers[i].msg_len;
        if (source.address() != route.server_ip) {
            // Counted before the warning is considered, so the metric includes drops whose warning
            // is held back.
            metrics.dropped(DropReason::source_ip);
            warn_of_drop(path, [&] {
                QM_PEER_WARN(peer, "dropping datagram from unexpected source ip {}: expected {}",
                             source.address().to_string(), route.server_ip.to_string());
            });
            continue;
        }
        if (!route.allows(source.port())) {
            metrics.dropped(DropReason::source_port);
            warn_of_drop(path, [&] {
                QM_PEER_WARN(peer, "dropping datagram from {}: source port not on allowlist (login={}, world={})",
                             endpoint_text(source), route.login_port, route.world_port);
            });
            continue;
        }
        // The port goes right in front of the payload, the header in front of that.
        auto framed =
            frame_in_place(source.port(), std::span(in.slots[i]).subspan(FRAME_ROOM - PORT_PREFIX_BYTES), size);
        if (!framed) {
            failure = std::move(framed).error().context(
                fmt::format("[{}] encode ws frame from {}", peer, endpoint_text(source)));
            break;
        }
        const auto header_bytes = ws::header_size(framed->size());
        // The header is built backwards from the port, since its length depends on the message
        // size. A 100-byte payload makes a 102-byte message with a 2-byte header, starting 4 bytes
        // before FRAME_ROOM; a 200-byte payload needs a 4-byte header and starts 6 before it.
        auto* start = in.slots[i].data() + FRAME_ROOM - PORT_PREFIX_BYTES - header_bytes;
        ws::write_header({start, header_bytes}, ws::opcode::binary, framed->size());
        in.frames[frames] = asio::buffer(start, header_bytes + framed->size());
        // Dropped datagrams leave gaps, so each frame remembers its slot: if the second of three
        // is dropped, frame_slots holds 0 and 2. The index is stored in a byte, so RECEIVE_BATCH
        // must not exceed 256.
        in.frame_slots[frames++] = static_cast<std::uint8_t>(i);
    }
    // The frames before a failure still go out.
    if (frames != 0) {
        if (auto ec = path.client.output.write({in.frames.data(), frames}))
            return to_error(ec).context(fmt::format("[{}] ws send", peer));
        // Counted only after the write has succeeded, so frames that failed to go out are not
        // reported as relayed.
        for (std::size_t f = 0; f < frames; ++f) {
            const auto i = in.frame_slots[f];
            metrics.relayed(Direction::to_client, in.headers[i].msg_len);
            QM_PEER_TRACE(peer, "udp→ws {} bytes ← {}", in.headers[i].msg_len,
                          endpoint_text(endpoint_of(in.sources[i], in.headers[i].msg_hdr.msg_namelen)));
        }
    }
    return failure;
}

void summarise_drop_warnings(const log::Peer& peer, std::uint64_t held_back) {
    if (held_back != 0) QM_PEER_WARN(peer, "suppressed {} more dropped-datagram warnings", held_back);
}

}  // namespace qm
