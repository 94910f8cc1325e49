#include "relay/ws_client_side.hpp"

#include "base/log.hpp"
#include "protocol/frame.hpp"
#include "websocket/ws_frame.hpp"

namespace qm {

namespace {

bool inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// A fault of the client's that ends its connection, as the close it is sent names it.
static_assert(MAX_PACKET_BYTES == 4096, "the reason below names the limit");
constexpr std::string_view TEXT_REASON = "text messages are not part of the protocol";
constexpr std::string_view TOO_BIG_REASON = "datagram over 4096 bytes";

Error text_error(const log::Peer& peer) {
    return Error(fmt::format("[{}] post-handshake non-binary ws frame is not part of the protocol", peer));
}

}  // namespace

FaultClose fault_close(Session::FrameFault::Kind fault) {
    using Kind = Session::FrameFault::Kind;
    switch (fault) {
        case Kind::no_port: return {ws::close_code::protocol_error, "message shorter than its 2-byte port"};
        case Kind::too_big: return {ws::close_code::too_big, TOO_BIG_REASON};
        case Kind::not_routed: break;
    }
    return {ws::close_code::policy_violation, "destination port not routed"};
}

void WsClientSide::start() {
    client_.reader.set_message_limits(MAX_FRAME_BYTES, MAX_FRAME_BYTES, false);
    read_on(must_wait(client_));
}

// After a read that would block, the transport may still hold input it
// cannot use yet (part of a TLS record): only the socket can bring the rest.
void WsClientSide::read_on(bool wait) {
    for (;;) {
        if (wait) return client_.transport->wait_readable(ReadyCallback::to<&WsClientSide::on_readable>(*this));
        auto read = take_client_bytes(client_);
        if (read.ec == asio::error::would_block) {
            wait = true;
            continue;
        }
        if (read.ec == asio::error::eof) return lose_stream(Result<void>{});
        if (read.ec) return lose_stream(to_error(read.ec).context(fmt::format("[{}] ws read", peer_)));
        owner_.heard_from_client();
        lease_ = std::move(read.lease);
        read_ = read.bytes;
        input_ = read.bytes;
        lease_->batch.size = 0;
        if (relay_frames() != Next::read_on || !read_done()) return;
        wait = must_wait(client_);
    }
}

void WsClientSide::on_readable(const error_code& ec) {
    if (ec == asio::error::eof) return lose_stream(Result<void>{});
    if (ec) return lose_stream(to_error(ec).context(fmt::format("[{}] ws read", peer_)));
    read_on(false);
}

WsClientSide::Next WsClientSide::relay_frames() {
    auto& batch = lease_->batch;
    for (;;) {
        const auto event = client_.reader.next(input_);
        switch (event.kind) {
            case ws::Event::Kind::need_more:
                if (!send_then(AfterSend::read_done)) return Next::waiting;
                return Next::read_on;
            case ws::Event::Kind::binary: {
                if (auto fault = session_.take_frame(event.payload, batch)) {
                    const FaultClose close = fault_close(fault->kind);
                    return end_with(std::move(fault->error), Close{close.status, close.reason});
                }
                // A message gathered by the reader lives only until its next call.
                if (batch.size == SEND_BATCH || !inside(event.payload, read_))
                    if (!send_then(AfterSend::parse_on)) return Next::waiting;
                break;
            }
            case ws::Event::Kind::ping:
                if (auto ec = client_.output.write_frame(ws::opcode::pong, event.payload)) {
                    stream_lost_ = true;
                    return end_with(to_error(ec).context(fmt::format("[{}] ws read", peer_)));
                }
                break;
            case ws::Event::Kind::pong: break;
            case ws::Event::Kind::close:
                QM_PEER_DEBUG(peer_, "received ws close");
                return end_with(Result<void>{}, Close{event.code, {}});
            case ws::Event::Kind::fail:
                // Refused from its header: it ends as it would have once whole.
                if (event.limit == ws::Event::Limit::text)
                    return end_with(text_error(peer_), Close{ws::close_code::unsupported_data, TEXT_REASON});
                if (event.limit == ws::Event::Limit::size)
                    return end_with(frame_payload_too_large(event.announced - PORT_PREFIX_BYTES)
                                        .context(fmt::format("[{}] decode ws frame", peer_)),
                                    Close{ws::close_code::too_big, TOO_BIG_REASON});
                return end_with(Error(std::string(event.error)).context(fmt::format("[{}] ws read", peer_)),
                                Close{event.code, {}});
            case ws::Event::Kind::text:
                return end_with(text_error(peer_), Close{ws::close_code::unsupported_data, TEXT_REASON});
        }
    }
}

bool WsClientSide::send_then(AfterSend after) {
    after_send_ = after;
    auto sent = session_.send(lease_->batch);
    if (!sent) return false;
    if (!*sent) {
        finish(std::move(*sent));
        return false;
    }
    return true;
}

void WsClientSide::frames_sent(Result<void> sent) {
    if (!sent && after_send_ != AfterSend::end) return finish(std::move(sent));
    after_send(std::move(sent));
}

void WsClientSide::after_send(Result<void> sent) {
    switch (after_send_) {
        case AfterSend::parse_on:
            if (relay_frames() != Next::read_on || !read_done()) return;
            return read_on(must_wait(client_));
        case AfterSend::read_done:
            if (!read_done()) return;
            return read_on(must_wait(client_));
        case AfterSend::end: {
            auto outcome = sent ? std::move(ending_) : std::move(sent);
            if (close_) close_client(client_, close_->status, close_->reason);
            return finish(std::move(outcome));
        }
    }
}

WsClientSide::Next WsClientSide::end_with(Result<void> outcome, std::optional<Close> close) {
    ending_ = std::move(outcome);
    close_ = close;
    after_send_ = AfterSend::end;
    auto sent = session_.send(lease_->batch);
    if (!sent) return Next::waiting;
    after_send(std::move(*sent));
    return Next::ended;
}

// Pongs the client has not taken yet: read on only once they are out.
bool WsClientSide::read_done() {
    lease_ = {};
    read_ = {};
    input_ = {};
    if (!client_.output.pending()) return true;
    client_.transport->wait_writable(ReadyCallback::to<&WsClientSide::on_pongs_writable>(*this));
    return false;
}

void WsClientSide::on_pongs_writable(const error_code& ec) {
    const auto flush_ec = ec ? ec : client_.output.flush();
    if (flush_ec) return lose_stream(to_error(flush_ec).context(fmt::format("[{}] ws read", peer_)));
    if (client_.output.pending())
        return client_.transport->wait_writable(ReadyCallback::to<&WsClientSide::on_pongs_writable>(*this));
    read_on(must_wait(client_));
}

error_code WsClientSide::send_frames(UdpInput& in, std::size_t count) {
    for (std::size_t f = 0; f < count; ++f) {
        const auto frame = in.framed[f];
        const auto header_bytes = ws::header_size(frame.size());
        auto* start = frame.data() - header_bytes;
        ws::write_header({start, header_bytes}, ws::opcode::binary, frame.size());
        in.frames[f] = asio::buffer(start, header_bytes + frame.size());
    }
    const auto ec = client_.output.write({in.frames.data(), count});
    if (ec) stream_lost_ = true;
    return ec;
}

void WsClientSide::wait_writable() {
    client_.transport->wait_writable(ReadyCallback::to<&WsClientSide::on_writable_for_session>(*this));
}

void WsClientSide::on_writable_for_session(const error_code& ec) {
    const auto flush_ec = ec ? ec : client_.output.flush();
    if (!flush_ec && client_.output.pending()) return wait_writable();
    if (flush_ec) stream_lost_ = true;
    session_.client_writable(flush_ec);
}

void WsClientSide::session_ended(Result<void> outcome) { owner_.path_ended("udp→ws", std::move(outcome)); }

void WsClientSide::lose_stream(Result<void> outcome) {
    stream_lost_ = true;
    finish(std::move(outcome));
}

void WsClientSide::finish(Result<void> outcome) {
    lease_ = {};
    owner_.path_ended("ws→udp", std::move(outcome));
}

}  // namespace qm
