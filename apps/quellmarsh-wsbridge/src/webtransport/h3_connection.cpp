/*
 * Carries one WebTransport session over one HTTP/3 connection, turning QUIC callbacks into session
 * events and the relay's calls into stream writes. Bytes from a client stream go through
 * stream_data() to read(), where the stream's header settles its role and each role has its own
 * reader. An accepted CONNECT moves phase_ from awaiting_connect to open, and every ending leads
 * to closing, from which there is no way back. Once quic_close_sent_ is set, incoming data is
 * dropped and nothing more is written. The relay hears of one end through report(), and of the
 * connection's last moment through events_.gone().
 */
#include "webtransport/h3_connection.hpp"

#include "http3/settings.hpp"
#include "http3/webtransport_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace qm::webtransport {

namespace {

// A stream opened for a session this connection does not have.
constexpr std::uint64_t BUFFERED_STREAM_REJECTED = 0x3994bd84;
// What a second CONNECT on the same connection is answered with: the
// client keeps the session it has and sees its new one refused, where a
// connection error would take both.
constexpr std::uint16_t ONE_SESSION_ONLY = 429;
// A record stream that breaks its framing: the code the relay closes with
// for a frame it cannot read.
constexpr std::uint32_t BAD_RECORD_CODE = 1002;

// Cuts at the limit without splitting a UTF-8 character. If a three-byte character starts one byte
// before the limit, reason[end] is a continuation byte (10xxxxxx), so end steps back once to the
// lead byte and the whole character is left out. Reading reason[end] stays in range because the
// text is longer than the limit here.
std::string_view cut_reason(std::string_view reason) {
    if (reason.size() <= h3::MAX_CLOSE_REASON_BYTES) return reason;
    std::size_t end = h3::MAX_CLOSE_REASON_BYTES;
    while (end > 0 && (static_cast<std::uint8_t>(reason[end]) & 0xc0) == 0x80) --end;
    return reason.substr(0, end);
}

}  // namespace

H3Connection::H3Connection(quic::Connection& connection, SessionEvents& events)
    : connection_(connection), events_(events) {
    // From here on the connection calls back into this very object, so its address must not change
    // while the connection can still report.
    connection_.set_events(*this);
}

// --- what the relay asks -------------------------------------------------

Result<void> H3Connection::write_hello_reply(std::span<const std::uint8_t> bytes) {
    // The hello stream exists only after the client has opened it within an open session, and it
    // takes a single reply.
    if (!hello_ || hello_replied_ || quic_close_sent_) return Error("hello reply: no hello stream waits for one");
    // Set before the write, so a failed write uses up the one reply too.
    hello_replied_ = true;
    if (auto written = connection_.write_stream(*hello_, bytes, true); !written)
        return std::move(written).error().context("hello reply");
    return {};
}

FrameSent H3Connection::send_frame(std::span<std::uint8_t> frame) {
    // answer() fills out_ as it opens the phase, so this test also guards the dereference below.
    if (phase_ != Phase::open || quic_close_sent_) return FrameSent::closed;
    return out_->send(frame);
}

// Ends the session from the relay's side. Before a CONNECT is accepted there is no session stream
// to carry a capsule, so the QUIC connection is closed at once; afterwards the code and reason
// travel in a close capsule, which may have to wait for the hello reply.
void H3Connection::close(std::uint32_t code, std::string_view reason) {
    if (quic_close_sent_ || phase_ == Phase::closing) return;
    reason = cut_reason(reason);
    if (phase_ == Phase::awaiting_connect) {
        report({SessionEnd::Cause::local_close, code, std::string(reason), {}});
        return close_connection();
    }
    auto capsule = h3::encode_close_capsule(code, reason);
    if (!capsule) capsule = h3::encode_close_capsule(code, {});  // a reason that is not UTF-8 goes unsaid
    // Set ahead of report(), so that a close() made from within events_.ended() returns at the
    // top.
    phase_ = Phase::closing;
    report({SessionEnd::Cause::local_close, code, std::string(reason), {}});
    if (!capsule) return close_connection();
    // Parked until one of three things lets it go: writable() finds the reply acknowledged, the
    // client resets the hello stream, or the client finishes the CONNECT stream.
    held_close_ = std::move(*capsule);
    // Sent with the reply still unacknowledged, the close may overtake it:
    // Chromium then resets the hello stream, Firefox sees no reply at all.
    if (!hello_reply_in_flight()) send_held_close();
}

// Does not wait for a held capsule or for acknowledgements. It reports nothing itself: if no end
// was reported before, closed() does so as a local close.
void H3Connection::close_now() {
    if (!quic_close_sent_) close_connection();
}

void H3Connection::go_away() {
    // Without a control stream the call leaves goaway_sent_ unset, so a later call can still send
    // the frame.
    if (goaway_sent_ || !control_stream_ || quic_close_sent_) return;
    // From now on answer() refuses each new CONNECT, even one on a stream below the announced ID.
    goaway_sent_ = true;
    (void)connection_.write_stream(*control_stream_, h3::encode_goaway(static_cast<std::uint64_t>(next_request_)), false);
}

// --- what QUIC tells -----------------------------------------------------

void H3Connection::handshake_done() {
    auto opened = connection_.open_uni_stream();
    // The stream is left open (no fin), since HTTP/3 treats the end of a control stream as a
    // connection error.
    if (!opened || !connection_.write_stream(*opened, h3::encode_server_control_stream(1), false))
        return fail_connection({h3::ErrorCode::internal_error, "our control stream could not open"});
    // Stored only once the write has succeeded: go_away() takes its presence as leave to write.
    control_stream_ = *opened;
}

void H3Connection::stream_data(quic::StreamId id, std::uint64_t, std::span<const std::uint8_t> data, bool fin) {
    if (quic_close_sent_) return;
    PeerStream* stream = find(id);
    if (stream == nullptr) {
        if (!PeerStream::client_initiated(id)) return;  // ours: nothing comes in on them
        using Direction = h3::StreamHeaderReader::Direction;
        const Direction direction = PeerStream::bidirectional(id) ? Direction::bidirectional : Direction::unidirectional;
        // Client bidirectional streams are numbered 0, 4, 8 and so on, so this is the first ID not
        // yet seen, as GOAWAY needs it. Streams can arrive out of order: after 8 the value is 12,
        // and a late 4 leaves it at 12.
        if (direction == Direction::bidirectional) next_request_ = std::max(next_request_, id + 4);
        stream = &streams_.emplace_back(PeerStream{id, PeerStream::Opening{h3::StreamHeaderReader(direction)}});
    }
    read(*stream, data, fin);
}

// Serves both directions: a client giving up its own sending side, and one refusing to read a
// stream of ours, such as the control stream or those out_ sends on.
void H3Connection::stream_reset(quic::StreamId id, std::uint64_t app_error) {
    if (quic_close_sent_) return;
    if (control_stream_ && *control_stream_ == id)
        return fail_connection({h3::ErrorCode::closed_critical_stream, "the client stopped our control stream"});
    if (out_ && out_->stopped(id)) return;
    PeerStream* stream = find(id);
    if (stream == nullptr) return;
    if (std::holds_alternative<PeerStream::Control>(stream->role) || std::holds_alternative<PeerStream::Qpack>(stream->role))
        return fail_connection({h3::ErrorCode::closed_critical_stream, "a critical stream was reset"});
    if (is_session(id)) {
        forget(id);
        // Our close capsule has already gone out, so the QUIC close is still the client's to make.
        if (close_left_to_client_) return;
        if (phase_ == Phase::closing) return close_connection();
        connect_fin_sent_ = true;  // nothing more goes on a reset stream
        end_session({SessionEnd::Cause::connect_stream_ended, 0, {},
                     Error(fmt::format("the client reset the CONNECT stream (code {:#x})", app_error))});
        // Does nothing if end_session() has already closed; otherwise it closes without waiting
        // for outstanding acknowledgements.
        return close_connection();
    }
    if (hello_ && *hello_ == id && held_close_) {
        forget(id);
        return send_held_close();  // the reply it waited for will not arrive
    }
    if (hello_ && *hello_ == id && !hello_replied_) {
        report({SessionEnd::Cause::fault, 0, {},
                Error(fmt::format("the client reset the hello stream (code {:#x})", app_error))});
        phase_ = Phase::closing;
        return close_connection();
    }
    forget(id);  // a refused request, a records stream: what was cut off is lost as a datagram would be
}

void H3Connection::datagram(std::span<const std::uint8_t> payload) {
    // The phase is tested first because session_ is empty until a CONNECT has been accepted.
    if (phase_ != Phase::open || quic_close_sent_) {
        ++stray_datagrams_;
        return;
    }
    auto datagram = h3::parse_http_datagram(payload);
    // A datagram that does not parse or names another session is counted and dropped; it does not
    // end the connection.
    if (!datagram || datagram->session_id != static_cast<std::uint64_t>(*session_)) {
        ++stray_datagrams_;
        return;
    }
    events_.frame_in(datagram->payload);
}

void H3Connection::writable() {
    if (quic_close_sent_) return;
    // The count covers the whole connection, not just the hello stream, so zero proves the reply
    // arrived. The flag keeps that fact, as later frames raise the count again.
    if (hello_replied_ && connection_.unacknowledged_stream_bytes() == 0) hello_reply_acknowledged_ = true;
    if (phase_ == Phase::closing) {
        if (held_close_) {
            if (!hello_reply_in_flight()) send_held_close();
            return;
        }
        // With no capsule to send, a closing connection waits here for its last bytes, such as a
        // refusal or a fin, to be acknowledged.
        if (!close_left_to_client_) close_when_acknowledged();
        return;
    }
    if (phase_ == Phase::open) events_.writable();
}

void H3Connection::path_changed(const SocketAddress& peer) {
    if (!quic_close_sent_) events_.path_changed(peer);
}

void H3Connection::closed(Result<void> outcome) {
    // Read before the flag is overwritten below; it tells our own close from one that came from
    // elsewhere.
    const bool ours = quic_close_sent_;
    // Stops whatever the relay calls from within ended() or gone() from writing to a connection
    // that has closed.
    quic_close_sent_ = true;
    if (ours || outcome.ok()) {
        report({ours ? SessionEnd::Cause::local_close : SessionEnd::Cause::connection_closed, 0, {}, std::move(outcome)});
    } else {
        report({SessionEnd::Cause::connection_closed, 0, {}, std::move(outcome).error().context("quic connection")});
    }
    events_.gone();  // last: it may destroy us
}

// --- the client's streams ------------------------------------------------

PeerStream* H3Connection::find(quic::StreamId id) {
    // The pointer holds only while streams_ is unchanged, which is why callers look the ID up
    // again after a step that may drop streams.
    auto it = std::find_if(streams_.begin(), streams_.end(), [id](const PeerStream& s) { return s.id == id; });
    return it == streams_.end() ? nullptr : &*it;
}

// Takes the ID by value, so a caller may pass the id field of the entry being erased. Its
// reference to that entry is dead afterwards.
void H3Connection::forget(quic::StreamId id) {
    std::erase_if(streams_, [id](const PeerStream& s) { return s.id == id; });
}

void H3Connection::read(PeerStream& stream, std::span<const std::uint8_t> data, bool fin) {
    // A request's first bytes were taken to tell its kind: they go to its frame reader first.
    std::array<std::uint8_t, h3::MAX_STREAM_PREAMBLE_BYTES> replay{};
    std::size_t replay_size = 0;
    if (auto* opening = std::get_if<PeerStream::Opening>(&stream.role)) {
        const h3::StreamHeader header = opening->header.next(data);
        if (header.kind == h3::StreamHeader::Kind::need_more) {
            if (fin) forget(stream.id);  // ended before it said what it is: nothing to do
            return;
        }
        replay_size = std::min(header.replay.size(), replay.size());
        // Copied out before take_role() replaces the role, which destroys the Opening and the
        // header reader in it.
        std::copy_n(header.replay.begin(), replay_size, replay.begin());
        // False means the connection has failed, so neither the stream nor its bytes matter any
        // more.
        if (!take_role(stream, header)) return;
    }
    if (auto* control = std::get_if<PeerStream::Control>(&stream.role)) return read_control(*control, data, fin);
    if (auto* qpack = std::get_if<PeerStream::Qpack>(&stream.role)) {
        if (auto fault = qpack->instructions.read(data)) return fail_connection(*fault);
        if (fin) fail_connection({h3::ErrorCode::closed_critical_stream, "a QPACK stream was closed"});
        return;
    }
    if (std::holds_alternative<PeerStream::Request>(stream.role)) {
        if (replay_size == 0) return read_request(stream, data, fin);
        const quic::StreamId id = stream.id;
        // The fin goes with the last bytes only. If data still holds something after the header,
        // the replayed bytes are read without it and the second call carries it; if data is empty,
        // it goes here.
        read_request(stream, std::span(replay).first(replay_size), fin && data.empty());
        if (data.empty() || quic_close_sent_) return;
        PeerStream* still = find(id);  // a refusal may have let it go
        if (still == nullptr) return;
        // A refusal made the stream Ignored; going through read() again lets the fin remove its
        // entry.
        if (!std::holds_alternative<PeerStream::Request>(still->role)) return read(*still, data, fin);
        return read_request(*still, data, fin);
    }
    if (std::holds_alternative<PeerStream::Hello>(stream.role)) {
        // An empty read is passed on only when it carries the fin.
        if (phase_ == Phase::open && (!data.empty() || fin)) events_.hello_data(data, fin);
        return;
    }
    if (std::holds_alternative<PeerStream::Records>(stream.role)) return read_records(stream, data, fin);
    if (fin) forget(stream.id);  // Ignored
}

// Gives a stream its role once its header is known. True means it has one, which may be Ignored
// after a rejection; false means the connection was failed and the caller must stop.
bool H3Connection::take_role(PeerStream& stream, const h3::StreamHeader& header) {
    using Kind = h3::StreamHeader::Kind;
    const auto reject = [&](std::uint64_t code) {
        connection_.reset_stream(stream.id, code);  // on a stream of the client's alone: STOP_SENDING
        stream.role = PeerStream::Ignored{};
        return true;
    };
    // The phase comes first, as session_ has a value only once a CONNECT was accepted. A stream
    // that arrives before that is rejected, not kept for later.
    const bool ours = phase_ == Phase::open && header.kind == Kind::webtransport &&
                      header.session_id == static_cast<std::uint64_t>(*session_);
    if (PeerStream::bidirectional(stream.id)) {
        if (header.kind == Kind::http3) {
            stream.role = PeerStream::Request{};
            return true;
        }
        if (!ours) return reject(BUFFERED_STREAM_REJECTED);
        if (hello_) return reject(h3::webtransport_code_to_h3(0));  // one bidirectional stream serves the session
        hello_ = stream.id;
        stream.role = PeerStream::Hello{};
        return true;
    }
    if (header.kind == Kind::webtransport) {
        if (!ours) return reject(BUFFERED_STREAM_REJECTED);
        stream.role = PeerStream::Records{};
        return true;
    }
    // The flag outlives the stream's entry, so a second stream of the same type is a connection
    // fault whenever it comes.
    const auto once = [&](bool& seen, auto role) {
        if (seen) {
            fail_connection({h3::ErrorCode::stream_creation_error, "a second stream of a type allowed once"});
            return false;
        }
        seen = true;
        stream.role = std::move(role);
        return true;
    };
    using Qpack = h3::QpackStreamReader::Stream;
    switch (header.type) {
        case h3::uni_stream_type::control: return once(peer_control_, PeerStream::Control{});
        case h3::uni_stream_type::qpack_encoder: return once(peer_qpack_encoder_, PeerStream::Qpack{h3::QpackStreamReader(Qpack::encoder)});
        case h3::uni_stream_type::qpack_decoder: return once(peer_qpack_decoder_, PeerStream::Qpack{h3::QpackStreamReader(Qpack::decoder)});
        case h3::uni_stream_type::push:
            fail_connection({h3::ErrorCode::stream_creation_error, "a push stream from a client"});
            return false;
        // An unknown type costs the client that one stream; the connection goes on.
        default: return reject(static_cast<std::uint64_t>(h3::ErrorCode::stream_creation_error));
    }
}

void H3Connection::read_control(PeerStream::Control& control, std::span<const std::uint8_t> data, bool fin) {
    using Kind = h3::FrameEvent::Kind;
    for (;;) {
        const h3::FrameEvent event = control.frames.next(data);
        if (event.kind == Kind::need_more) break;
        if (event.kind == Kind::fail) return fail_connection(event.fault);
        if (event.kind == Kind::settings) {
            // The settings are only checked for validity here; their values are not kept.
            if (auto settings = h3::parse_settings(event.payload); !settings) return fail_connection(settings.failure());
        } else if (event.kind != Kind::goaway) {  // a client's GOAWAY names a push ID: we push nothing
            return fail_connection({h3::ErrorCode::frame_unexpected, "a request's frame on the control stream"});
        }
    }
    if (fin) fail_connection({h3::ErrorCode::closed_critical_stream, "the control stream was closed"});
}

void H3Connection::read_request(PeerStream& stream, std::span<const std::uint8_t> data, bool fin) {
    using Kind = h3::FrameEvent::Kind;
    const quic::StreamId id = stream.id;
    for (;;) {
        auto& request = std::get<PeerStream::Request>(stream.role);
        const h3::FrameEvent event = request.frames.next(data);
        if (event.kind == Kind::need_more) break;
        if (event.kind == Kind::fail) return fail_connection(event.fault);
        if (event.kind == Kind::headers) {
            if (request.answered) continue;  // trailers: nothing in them for us
            answer(stream, event.payload);
            if (quic_close_sent_) return;
            // answer() may have replaced the role, and the Request with its frame reader is then
            // gone, so the loop must not go round again.
            if (!std::holds_alternative<PeerStream::Request>(stream.role)) {  // refused: the rest is dropped
                if (fin) forget(id);
                return;
            }
        } else if (event.kind == Kind::data) {
            if (!request.answered) return fail_connection({h3::ErrorCode::frame_unexpected, "DATA before HEADERS"});
            // Content after the session's end is skipped, but the loop goes on so that the fin
            // behind it is still noticed.
            if (phase_ != Phase::open) continue;
            read_capsules(event.payload);
            if (phase_ != Phase::open) return;
        } else {
            return fail_connection({h3::ErrorCode::frame_unexpected, "a control frame on a request stream"});
        }
    }
    if (!fin) return;
    if (!is_session(id)) return forget(id);
    if (phase_ == Phase::closing) {
        // The client ended the session while our close waited, or after it.
        if (held_close_) return send_held_close();
        if (close_left_to_client_) return;
        return close_connection();  // the client has seen our refusal or our answer to its close
    }
    // A fin is a clean end only between frames and between capsules; one that cuts either short is
    // a fault of the connection.
    auto fault = std::get<PeerStream::Request>(stream.role).frames.at_end();
    if (!fault) fault = capsules_.at_end();
    if (fault) return fail_connection(*fault);
    end_session({SessionEnd::Cause::connect_stream_ended, 0, {}, {}});
}

void H3Connection::answer(PeerStream& stream, std::span<const std::uint8_t> field_section) {
    // Set before anything can fail, so that later HEADERS on this stream count as trailers and are
    // not judged as a new request.
    std::get<PeerStream::Request>(stream.role).answered = true;
    auto fields = h3::decode_field_section(field_section);
    // An undecodable field section fails the whole connection, whereas a readable but unsuitable
    // request below is refused on its own stream.
    if (!fields) return fail_connection(fields.failure());
    auto request = h3::check_webtransport_connect(*fields);
    if (!request) return refuse(stream, request.failure().status);
    if (phase_ != Phase::awaiting_connect || goaway_sent_) return refuse(stream, ONE_SESSION_ONLY);
    const quic::StreamId id = stream.id;
    const ConnectRequest asked{request->authority, request->path,
                               request->origin ? std::optional<std::string_view>(*request->origin) : std::nullopt};
    const ConnectAnswer answer = events_.connect_request(asked);
    if (quic_close_sent_ || phase_ != Phase::awaiting_connect) return;  // closed while it judged
    // The relay's callback may have led to changes in streams_, so the reference passed in is not
    // used again.
    PeerStream* still = find(id);
    if (!answer.accepted()) {
        if (still != nullptr) refuse(*still, answer.status);
        phase_ = Phase::closing;
        report({SessionEnd::Cause::refused, answer.status, {}, {}});
        // Waits for acknowledgement, so that the QUIC close does not overtake the refusal's
        // status.
        return close_when_acknowledged();
    }
    // No fin: the CONNECT stream stays open to carry the session's capsules, and its ID becomes
    // the session ID.
    if (!connection_.write_stream(id, h3::encode_accept_response(), false))
        return fail_connection({h3::ErrorCode::internal_error, "the CONNECT's answer could not be written"});
    session_ = id;
    phase_ = Phase::open;
    out_.emplace(connection_, static_cast<std::uint64_t>(id));
}

void H3Connection::refuse(PeerStream& stream, std::uint16_t status) {
    (void)connection_.write_stream(stream.id, h3::encode_refusal_response(status), true);
    // Destroys the Request held in this role; references into it must not be used after this call.
    stream.role = PeerStream::Ignored{};
}

// The parser is a member, not a local, so a capsule may be spread over several DATA frames.
void H3Connection::read_capsules(std::span<const std::uint8_t> data) {
    using Kind = h3::CapsuleEvent::Kind;
    for (;;) {
        const h3::CapsuleEvent event = capsules_.next(data);
        switch (event.kind) {
            case Kind::need_more: return;
            case Kind::close:
                return end_session({SessionEnd::Cause::peer_closed, event.code, std::string(event.reason), {}});
            // Leaves the switch, not the loop: the capsules after it are still read.
            case Kind::drain: break;  // we end the session when the relay does: nothing to drain
            case Kind::fail: return fail_connection(event.fault);
        }
    }
}

void H3Connection::read_records(PeerStream& stream, std::span<const std::uint8_t> data, bool fin) {
    using Kind = h3::RecordEvent::Kind;
    auto& records = std::get<PeerStream::Records>(stream.role).records;
    for (;;) {
        const h3::RecordEvent event = records.next(data);
        if (event.kind == Kind::need_more) break;
        // Broken framing ends the session with a code the client can see, rather than failing the
        // connection.
        if (event.kind == Kind::fail) return close(BAD_RECORD_CODE, event.reason);
        events_.frame_in(event.frame);
        if (phase_ != Phase::open || quic_close_sent_) return;  // the relay ended the session on it
    }
    if (!fin) return;
    if (!records.at_rest()) return close(BAD_RECORD_CODE, "a record cut short by its stream's end");
    forget(stream.id);
}

// --- ends ----------------------------------------------------------------

void H3Connection::end_session(SessionEnd end) {
    phase_ = Phase::closing;
    report(std::move(end));
    // The fin goes out once. The flag is already set when the client reset the stream, since
    // nothing can be written there then.
    if (!connect_fin_sent_) {
        connect_fin_sent_ = true;
        if (!connection_.write_stream(*session_, {}, true)) return close_connection();
    }
    close_when_acknowledged();
}

bool H3Connection::hello_reply_in_flight() const {
    // Without a reply there is nothing to wait for, so a close then goes out directly.
    return hello_replied_ && !hello_reply_acknowledged_ && connection_.unacknowledged_stream_bytes() != 0;
}

void H3Connection::send_held_close() {
    // Taken out of held_close_ before the write, so that a second trigger finds nothing left to
    // send.
    const std::vector<std::uint8_t> capsule = std::move(*held_close_);
    held_close_.reset();
    connect_fin_sent_ = connection_.write_stream(*session_, capsule, true).ok();
    if (!connect_fin_sent_) return close_connection();
    // Chromium tells its page of our close a moment after it reads it: a
    // QUIC close that comes first turns a clean close into a lost session
    // (1006). The client closes the connection; the sweep's bound (or the
    // shutdown grace) ends the wait with close_now().
    close_left_to_client_ = true;
}

void H3Connection::close_when_acknowledged() {
    // With bytes still outstanding this does nothing; writable() calls it again as
    // acknowledgements come in.
    if (connection_.unacknowledged_stream_bytes() == 0) close_connection();
}

void H3Connection::fail_connection(h3::Fault fault) {
    if (quic_close_sent_) return;
    report({SessionEnd::Cause::fault, 0, {}, fault.error()});
    phase_ = Phase::closing;
    // Closes directly instead of through close_connection(), which would send no_error in place of
    // the fault's code and reason.
    quic_close_sent_ = true;
    connection_.close(static_cast<std::uint64_t>(fault.code), fault.reason);
}

void H3Connection::close_connection() {
    if (quic_close_sent_) return;
    // Set before the call, so that closed() recognises the close as ours even if it comes from
    // within it.
    quic_close_sent_ = true;
    connection_.close(static_cast<std::uint64_t>(h3::ErrorCode::no_error), {});
}

void H3Connection::report(SessionEnd end) {
    // The first end wins. After close(1000, "bye") has been reported, the local close with code 0
    // that closed() brings later is dropped.
    if (reported_) return;
    reported_ = true;
    events_.ended(end);
}

}  // namespace qm::webtransport
