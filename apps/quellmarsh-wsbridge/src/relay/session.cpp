/*
 * Relays one connection's traffic between its client and a UDP socket, along two paths that share
 * the socket. Towards the server, take_frame checks a message and queues it in a SendBatch, and
 * send hands the batch to the kernel, waiting for writability where it must. Towards the client, a
 * chain of read waits receives datagrams in batches, filters them by source, frames them in place
 * and passes them on. The socket must come from open or adopt before attach starts that chain;
 * pause ends the waits of both paths but leaves the socket open for release to hand on.
 */
#include "relay/session.hpp"

#include "base/fresh_socket.hpp"
#include "base/log.hpp"
#include "protocol/frame.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace qm {

namespace {

error_code last_system_error() { return {errno, boost::system::system_category()}; }

// An interrupted call counts as one that would block: it is tried again after the next wait.
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Nothing is copied but the destination: the header points into the batch's own arrays and at the
// caller's payload, so both must stay in place until the batch is sent. The const_cast is there
// because an iovec has no const form; sending only reads the bytes.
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

udp::endpoint endpoint_of(const sockaddr_storage& storage, socklen_t size) {
    udp::endpoint endpoint;
    // The bound keeps a reported length above the endpoint's capacity from writing past it.
    std::memcpy(endpoint.data(), &storage, std::min<std::size_t>(size, endpoint.capacity()));
    return endpoint;
}

}  // namespace

Session::Session(log::Peer peer, Route route, ConnectionCounters& metrics, WorkerBuffers& buffers,
                 const Executor& executor)
    : peer_(std::move(peer)), route_(std::move(route)), metrics_(metrics), buffers_(buffers), udp_(executor) {}

Result<void> Session::open() {
    const auto family = route_.server_ip.is_v6() ? udp::v6() : udp::v4();
    error_code bind_ec = open_fresh(udp_, family);
    // Port 0 lets the kernel choose a free one. The socket is bound but not connected, which is
    // why relay_datagrams checks every source itself.
    if (!bind_ec) udp_.bind(udp::endpoint(family, 0), bind_ec);
    if (bind_ec) return to_error(bind_ec).context(fmt::format("[{}] bind ephemeral udp socket", peer_));
    QM_PEER_INFO(peer_, "udp socket bound to {}", [&] {
        error_code local_ec;
        const auto local = udp_.local_endpoint(local_ec);
        return local_ec ? std::string("None") : "Some(" + endpoint_text(local) + ")";
    }());
    return {};
}

// Takes ownership of the descriptor whatever the outcome: on failure it is closed here, so the
// caller must not close it again.
Result<void> Session::adopt(int udp_descriptor) {
    error_code ec;
    udp_.assign(route_.server_ip.is_v6() ? udp::v6() : udp::v4(), udp_descriptor, ec);
    if (ec) {
        ::close(udp_descriptor);
        return to_error(ec).context(fmt::format("[{}] take over the kept udp socket", peer_));
    }
    return {};
}

void Session::attach(SessionClient& client) {
    client_ = &client;
    // Cleared before the wait, which would otherwise end the session at once as paused.
    paused_ = false;
    wait_for_datagrams();
}

void Session::stop() {
    error_code ignored;
    udp_.close(ignored);
}

void Session::pause() {
    // The flag is needed besides the cancel, which reaches only waits still pending. A handler
    // already queued with success runs on, and finds the flag when it would wait again.
    paused_ = true;
    error_code ignored;
    udp_.cancel(ignored);
}

// The descriptor is the caller's from here on, to close or to give to another session's adopt.
int Session::release() {
    error_code ignored;
    return udp_.release(ignored);
}

void Session::limit(const DatagramQuota& quota, const WorkerClock& clock) {
    quota_.reset(new Quota{DatagramBucket(quota, clock.now()), clock});
}

// No fault means the datagram was queued or, over the quota, dropped; the connection goes on in
// both cases. The batch must have room for one more, and the message must outlive the send, as the
// batch points at the payload.
std::optional<Session::FrameFault> Session::take_frame(std::span<const std::uint8_t> message, SendBatch& batch) {
    auto frame = decode_frame(message);
    if (!frame)
        return FrameFault{message.size() < PORT_PREFIX_BYTES ? FrameFault::Kind::no_port : FrameFault::Kind::too_big,
                          std::move(frame).error().context(fmt::format("[{}] decode ws frame", peer_))};
    if (!route_.allows(frame->port))
        return FrameFault{FrameFault::Kind::not_routed,
                          Error(fmt::format("[{}] ws frame destination port {} not on allowlist (login={}, world={})",
                                            peer_, frame->port, route_.login_port, route_.world_port))};
    // Checked last, so that only frames with an allowed port spend from the quota.
    if (quota_ && !quota_->bucket.admit(quota_->clock.now(), frame->payload.size())) [[unlikely]] {
        metrics_.dropped(DropReason::rate);
        warn_of_drop([&] {
            QM_PEER_WARN(peer_, "dropping datagram of {} bytes to port {}: over the connection's quota",
                         frame->payload.size(), frame->port);
        });
        return std::nullopt;
    }
    add_datagram(batch, udp::endpoint(route_.server_ip, frame->port), frame->payload);
    return std::nullopt;
}

// A result means the batch is finished, well or badly. nullopt means it waits for the socket, and
// the client's frames_sent gets the result later; until then the batch must neither move nor
// change.
std::optional<Result<void>> Session::send(SendBatch& batch) { return send_from(batch, 0); }

std::optional<Result<void>> Session::send_from(SendBatch& batch, std::size_t done) {
    while (done < batch.size) {
        const int sent = ::sendmmsg(udp_.native_handle(), batch.headers.data() + done,
                                    static_cast<unsigned>(batch.size - done), MSG_DONTWAIT);
        // The cancel in pause has already run and would not reach a wait begun now, so the send
        // ends here instead.
        if (sent < 0 && would_block(errno) && paused_)
            return Result<void>(to_error(asio::error::operation_aborted).context(fmt::format("[{}] udp send", peer_)));
        if (sent < 0 && would_block(errno)) {
            // Where to go on: if the kernel takes 3 of 5 datagrams and then blocks, done is 3, and
            // on_udp_writable resumes with the fourth.
            waiting_ = &batch;
            waiting_done_ = done;
            udp_.async_wait(udp::socket::wait_write, [this](const error_code& ec) { on_udp_writable(ec); });
            return std::nullopt;
        }
        // sendmmsg fails only when the first datagram it was given fails, so the one at done is
        // the one to name.
        if (sent < 0)
            return to_error(last_system_error())
                .context(fmt::format("[{}] udp send_to {}", peer_, endpoint_text(batch.destinations[done])));
        for (std::size_t i = done; i < done + static_cast<std::size_t>(sent); ++i) {
            const auto expected = batch.payloads[i].iov_len;
            const auto bytes = batch.headers[i].msg_len;
            if (bytes != expected)
                return Error(fmt::format("[{}] short udp write to {}: {}/{} bytes", peer_,
                                         endpoint_text(batch.destinations[i]), bytes, expected));
            metrics_.relayed(Direction::to_server, bytes);
            QM_PEER_TRACE(peer_, "ws→udp {} bytes → {}", bytes, endpoint_text(batch.destinations[i]));
        }
        done += static_cast<std::size_t>(sent);
    }
    batch.size = 0;
    return Result<void>{};
}

void Session::on_udp_writable(const error_code& ec) {
    // Cleared first, because send_from may have to wait again and set it anew.
    SendBatch& batch = *std::exchange(waiting_, nullptr);
    if (ec)
        return client_->frames_sent(to_error(ec).context(
            fmt::format("[{}] udp send_to {}", peer_, endpoint_text(batch.destinations[waiting_done_]))));
    if (auto sent = send_from(batch, waiting_done_)) client_->frames_sent(std::move(*sent));
}

void Session::wait_for_datagrams() {
    if (paused_)
        return client_->session_ended(to_error(asio::error::operation_aborted).context(fmt::format("[{}] udp recv_from", peer_)));
    udp_.async_wait(udp::socket::wait_read, [this](const error_code& ec) { on_datagrams(ec); });
}

// A client that does not read holds up the datagrams, not our memory: they
// wait in the socket's buffer, and the kernel drops the rest.
void Session::on_datagrams(const error_code& ec) {
    if (ec) return client_->session_ended(to_error(ec).context(fmt::format("[{}] udp recv_from", peer_)));
    if (auto failure = relay_datagrams()) return client_->session_ended(std::move(*failure));
    // No read wait is pending while the client is backed up; client_writable starts the chain
    // again.
    if (client_->backed_up()) return client_->wait_writable();
    wait_for_datagrams();
}

void Session::client_writable(const error_code& ec) {
    if (ec) return client_->session_ended(to_error(ec).context(fmt::format("[{}] ws send", peer_)));
    wait_for_datagrams();
}

std::optional<Error> Session::relay_datagrams() {
    auto lease = buffers_.udp.acquire();
    auto& in = *lease;
    in.prepare();
    const int received = ::recvmmsg(udp_.native_handle(), in.headers.data(), RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
    // Woken with nothing to read is no failure: the caller just waits again.
    if (received < 0 && would_block(errno)) return std::nullopt;
    if (received < 0) return to_error(last_system_error()).context(fmt::format("[{}] udp recv_from", peer_));

    std::size_t frames = 0;
    std::optional<Error> failure;
    for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
        const auto source = endpoint_of(in.sources[i], in.headers[i].msg_hdr.msg_namelen);
        const std::size_t size = in.headers[i].msg_len;
        // Any host can send to an unconnected socket, so a datagram that is not from the server is
        // dropped without ending the session.
        if (source.address() != route_.server_ip) {
            metrics_.dropped(DropReason::source_ip);
            warn_of_drop([&] {
                QM_PEER_WARN(peer_, "dropping datagram from unexpected source ip {}: expected {}",
                             source.address().to_string(), route_.server_ip.to_string());
            });
            continue;
        }
        if (!route_.allows(source.port())) {
            metrics_.dropped(DropReason::source_port);
            warn_of_drop([&] {
                QM_PEER_WARN(peer_, "dropping datagram from {}: source port not on allowlist (login={}, world={})",
                             endpoint_text(source), route_.login_port, route_.world_port);
            });
            continue;
        }
        // The port goes right in front of the payload, the client side's header in front of that.
        auto framed = frame_in_place(source.port(), std::span(in.slots[i]).subspan(FRAME_HEADER_ROOM), size);
        if (!framed) {
            failure = std::move(framed).error().context(
                fmt::format("[{}] encode ws frame from {}", peer_, endpoint_text(source)));
            break;
        }
        in.framed[frames] = {in.slots[i].data() + FRAME_HEADER_ROOM, framed->size()};
        // Dropped datagrams leave gaps, so each frame remembers its slot: with slot 1 of 0, 1 and
        // 2 dropped, frame 1 lies in slot 2.
        in.frame_slots[frames++] = static_cast<std::uint8_t>(i);
    }
    // The frames before a failure still go out.
    if (frames != 0) {
        // Counted as relayed only after this succeeds. If it fails, its error is returned in place
        // of an encoding failure.
        if (auto ec = client_->send_frames(in, frames)) return to_error(ec).context(fmt::format("[{}] ws send", peer_));
        for (std::size_t f = 0; f < frames; ++f) {
            const auto i = in.frame_slots[f];
            // The size as received, without the port put in front.
            metrics_.relayed(Direction::to_client, in.headers[i].msg_len);
            QM_PEER_TRACE(peer_, "udp→ws {} bytes ← {}", in.headers[i].msg_len,
                          endpoint_text(endpoint_of(in.sources[i], in.headers[i].msg_hdr.msg_namelen)));
        }
    }
    return failure;
}

void Session::sweep(Clock::time_point now) {
    if (drop_warnings_.holds_back()) summarise_drop_warnings(peer_, drop_warnings_.due_summary(now));
}

// Takes the count without asking whether a summary is due, unlike sweep.
void Session::summarise_held_back() { summarise_drop_warnings(peer_, drop_warnings_.take_held_back()); }

void summarise_drop_warnings(const log::Peer& peer, std::uint64_t held_back) {
    if (held_back != 0) QM_PEER_WARN(peer, "suppressed {} more dropped-datagram warnings", held_back);
}

}  // namespace qm
