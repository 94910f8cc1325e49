#include "relay/wt_client_side.hpp"

#include "base/log.hpp"

#include <cstring>

namespace qm {

static_assert(FRAME_HEADER_ROOM >= webtransport::SEND_ROOM, "the session layer's prefix fits in front of each frame");

void WtClientSide::frame_in(std::span<const std::uint8_t> frame) {
    if (ended_) return;
    owner_.heard_from_client();
    // The one send that waits for the UDP socket holds it up: the kernel
    // would have dropped this datagram as well.
    if (waiting_send_) return;
    auto lease = buffers_.tcp.acquire();
    SendBatch& batch = lease->batch;
    batch.size = 0;
    if (auto fault = session_.take_frame(frame, batch)) {
        const FaultClose close = fault_close(fault->kind);
        ended_ = true;
        h3_.close(close.status, close.reason);
        return owner_.path_ended("wt→udp", std::move(fault->error));
    }
    auto sent = session_.send(batch);
    if (!sent) {
        // The frame lives only for this call; the send that waits gets a copy.
        iovec& payload = batch.payloads[0];
        std::memcpy(lease->bytes.data(), payload.iov_base, payload.iov_len);
        payload.iov_base = lease->bytes.data();
        waiting_send_ = std::move(lease);
        return;
    }
    if (!*sent) finish(std::move(*sent));
}

void WtClientSide::frames_sent(Result<void> sent) {
    waiting_send_ = {};
    if (!sent) finish(std::move(sent));
}

void WtClientSide::client_ended(Result<void> outcome) { finish(std::move(outcome)); }

void WtClientSide::finish(Result<void> outcome) {
    if (ended_) return;
    ended_ = true;
    owner_.path_ended("wt→udp", std::move(outcome));
}

error_code WtClientSide::send_frames(UdpInput& in, std::size_t count) {
    for (std::size_t f = 0; f < count; ++f) {
        const auto frame = in.framed[f];
        switch (h3_.send_frame(frame)) {
            case webtransport::FrameSent::datagram: break;
            case webtransport::FrameSent::stream:
                metrics_.wt_stream_frames[static_cast<std::size_t>(Direction::to_client)].add();
                break;
            case webtransport::FrameSent::stream_full:
                // The rest of the batch may still fit as datagrams; then
                // reading waits until the stream path has room.
                backed_up_ = true;
                [[fallthrough]];
            case webtransport::FrameSent::blocked:
                metrics_.wt_datagrams_blocked.add();
                session_.warn_of_drop([&] {
                    QM_PEER_WARN(peer_, "dropping datagram of {} bytes to the client: QUIC holds it back",
                                 frame.size() - PORT_PREFIX_BYTES);
                });
                break;
            case webtransport::FrameSent::closed: return asio::error::not_connected;
            // The session's frames are within the bounds already.
            case webtransport::FrameSent::bad_frame: return asio::error::message_size;
        }
    }
    return {};
}

void WtClientSide::writable() {
    backed_up_ = false;
    if (!std::exchange(waits_writable_, false)) return;
    session_.client_writable({});
}

void WtClientSide::session_ended(Result<void> outcome) { owner_.path_ended("udp→wt", std::move(outcome)); }

}  // namespace qm
