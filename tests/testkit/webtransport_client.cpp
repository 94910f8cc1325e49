/*
 * Runs the client side of one WebTransport session over one QUIC connection, from handshake to
 * close. Control passes along a chain of callbacks: the handshake's end opens the control stream,
 * the server's SETTINGS trigger the CONNECT, and a 200 answer opens the session, after which the
 * hello and frames may go out. Incoming stream bytes are routed by stream ID to a reader that
 * keeps its state between chunks, and frames from datagrams and streams meet in one delivery step.
 * Every way the session can finish passes through one latch, so the first cause is reported and
 * later ones are dropped. The public class at the end only forwards to the implementation.
 */
#include "testkit/webtransport_client.hpp"

#include "http3/capsule.hpp"
#include "http3/frame_records.hpp"
#include "http3/h3_frame_reader.hpp"
#include "http3/qpack.hpp"
#include "http3/settings.hpp"
#include "http3/webtransport_request.hpp"
#include "http3/webtransport_streams.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <utility>
#include <vector>

namespace qm::testkit {

// The switch has no default label, so a compiler that checks enum switches can point out a How
// added without a name. A value outside the enumerators falls through to "?".
const char* to_string(SessionEnd::How how) {
    switch (how) {
        case SessionEnd::How::capsule: return "capsule";
        case SessionEnd::How::stream_end: return "stream end";
        case SessionEnd::How::stream_reset: return "stream reset";
        case SessionEnd::How::connection_closed: return "connection closed";
        case SessionEnd::How::local_close: return "local close";
    }
    return "?";
}

namespace {

constexpr std::uint64_t H3_NO_ERROR = static_cast<std::uint64_t>(h3::ErrorCode::no_error);

// QUIC keeps the stream's kind in the ID's low two bits: bit 0 is set for server-initiated, bit 1
// for unidirectional. So 3, 7 and 11 match, while 1 (the server's, bidirectional) and 2 (ours,
// unidirectional) do not.
bool server_initiated_uni(quic::StreamId id) { return (id & 0x3) == 0x3; }

// A stream the server opened: its header first, then what it says it is.
struct PeerStream {
    // The role stays unknown until the stream's header is complete, is then set once, and decides
    // where the later chunks go.
    enum class Role : std::uint8_t { unknown, control, ignored, frames };
    h3::StreamHeaderReader header{h3::StreamHeaderReader::Direction::unidirectional};
    Role role = Role::unknown;
    // Each stream needs readers of its own, because a frame or record can be cut anywhere between
    // two chunks and the reader holds the unfinished part.
    h3::FrameReader control{h3::StreamRole::control};
    h3::RecordReader records;
};

}  // namespace

class WebTransportClientImpl final : public quic::ConnectionEvents {
public:
    // The options are copied, so the caller's may go away after construction; the events object is
    // only referenced and must outlive this one.
    WebTransportClientImpl(const WebTransportClientOptions& options, WebTransportEvents& events)
        : options_(options), events_(events) {
        if (options_.authority.empty()) options_.authority = options_.quic.server.to_string();
    }
    // The connection is destroyed here and not left to member destruction, which runs in reverse
    // order and would take the readers and stream map first, under any callback the teardown
    // makes. quiet_ goes up before that, so such a callback cannot reach an events object whose
    // owner is tearing down.
    ~WebTransportClientImpl() {
        quiet_ = true;
        quic_.reset();
    }

    // Kept out of the constructor so that a failed connect can be returned as a Result. The
    // connection gets a reference to this object, which therefore must stay at one address; the
    // owner holds it by unique_ptr.
    Result<void> start(asio::io_context& context) {
        auto client = QuicClient::connect(context, options_.quic, *this);
        if (!client) return std::move(client).error().context("WebTransport client: QUIC connect");
        quic_ = std::move(client).value();
        return {};
    }

    Result<void> hello(std::string_view json) {
        if (!open_) return Error("hello before the session is open");
        auto stream = quic_->open_bidi_stream();
        if (!stream) return std::move(stream).error().context("open the hello stream");
        hello_stream_ = *stream;
        std::array<std::uint8_t, h3::MAX_STREAM_PREAMBLE_BYTES> preamble{};
        // The preamble writer returns how many bytes it used of the maximum-sized array, and only
        // those are copied. Preamble, JSON and FIN then go out in a single write.
        std::vector<std::uint8_t> bytes(preamble.begin(),
                                        preamble.begin() + h3::write_bidi_stream_preamble(session_id_, preamble));
        bytes.insert(bytes.end(), json.begin(), json.end());
        if (auto written = quic_->write_stream(*hello_stream_, bytes, true); !written)
            return std::move(written).error().context("write the hello");
        return {};
    }

    // `frame_size` must be the sum of the parts' sizes: it picks the path here and becomes the
    // length in the record header. For example, with a QUIC limit of 1200 and a one-byte prefix, a
    // frame of 1199 bytes goes as a datagram; one of 1200 goes on the stream if `path` is
    // automatic and is an error if it is datagram.
    Result<FrameSent> send(std::span<const std::span<const std::uint8_t>> frame_parts, std::size_t frame_size,
                           SendPath path) {
        if (!open_) return Error("frame sent with no session open");
        if (path != SendPath::stream && frame_size <= max_frame_in_datagram()) {
            std::array<std::uint8_t, h3::MAX_VARINT_BYTES> prefix{};
            const auto prefix_size = h3::write_http_datagram_prefix(session_id_, prefix);
            // One slot for the prefix and two for the frame, so a caller may pass at most two
            // parts. The spans let QUIC gather the pieces without joining them here first.
            std::array<std::span<const std::uint8_t>, 3> parts{std::span<const std::uint8_t>(prefix.data(), prefix_size)};
            for (std::size_t i = 0; i < frame_parts.size(); ++i) parts[i + 1] = frame_parts[i];
            switch (quic_->send_datagram(std::span(parts.data(), frame_parts.size() + 1))) {
                case quic::DatagramSent::sent: return FrameSent::datagram;
                // Congestion is reported and not turned into a stream write: falling back is for
                // size alone.
                case quic::DatagramSent::blocked: return FrameSent::blocked;
                case quic::DatagramSent::too_big: break;  // the limit shrank under us: the stream, if allowed
            }
        }
        // Reached when the frame did not fit or QUIC found it too big. The limit is read again for
        // the message, as it may have changed since the check above.
        if (path == SendPath::datagram)
            return Error(fmt::format("frame of {} bytes over the datagram limit of {}", frame_size,
                                     max_frame_in_datagram()));
        return send_on_stream(frame_parts, frame_size);
    }

    void close(std::uint32_t code, std::string_view reason) {
        // Does nothing before the 200 or after the session has ended, so a second close() sends
        // nothing.
        if (!open_ || !quic_) return;
        auto capsule = h3::encode_close_capsule(code, reason);
        if (capsule) (void)quic_->write_stream(*connect_stream_, *capsule, true);
        // Marks the FIN as sent with the capsule, so that the server's answer does not make
        // end_connect_stream() write another. closing_ then lets that answer close the QUIC
        // connection.
        connect_fin_sent_ = true;
        closing_ = true;
        end({SessionEnd::How::local_close, code, std::string(reason), {}});
    }

    Result<void> migrate() { return quic_->migrate(); }
    void flush() {
        if (quic_) quic_->flush();
    }

    std::size_t max_frame_in_datagram() const {
        const auto limit = quic_->max_datagram_payload();
        // An HTTP datagram starts with the session's stream ID divided by four, as a varint.
        // Session 0 gives 0 and session 252 gives 63, one byte each; session 256 gives 64 and
        // takes two.
        const auto prefix = h3::varint_size(session_id_ / 4);
        // The comparison keeps the unsigned subtraction from wrapping to a huge size when the
        // limit is no larger than the prefix.
        return limit > prefix ? limit - prefix : 0;
    }
    const SocketAddress& local_address() const { return quic_->local_address(); }
    std::optional<std::array<std::uint8_t, 32>> server_certificate_sha256() const {
        return quic_->server_certificate_sha256();
    }
    // Also true before start() has stored a connection.
    bool is_closed() const { return !quic_ || quic_->is_closed(); }

    // quic::ConnectionEvents
    void handshake_done() override {
        auto stream = quic_->open_uni_stream();
        if (!stream) return fail(std::move(stream).error().context("open the control stream").one_line());
        // Written without FIN, because HTTP/3 requires the control stream to stay open as long as
        // the connection does.
        const auto opening = h3::encode_client_control_stream();
        if (auto written = quic_->write_stream(*stream, opening, false); !written)
            return fail(std::move(written).error().context("write the control stream").one_line());
        // The CONNECT waits for the server's SETTINGS: a client may ask for a
        // session only once it knows the server takes one.
    }

    // Our own streams are matched first by their stored IDs; what is left was opened by the
    // server. The offset is not used.
    void stream_data(quic::StreamId id, std::uint64_t, std::span<const std::uint8_t> data, bool fin) override {
        if (connect_stream_ && id == *connect_stream_) return connect_stream_data(data, fin);
        if (hello_stream_ && id == *hello_stream_) return hello_stream_data(data, fin);
        if (server_initiated_uni(id)) return peer_stream_data(id, data, fin);
        // A bidirectional stream of the server's: nothing of ours is carried on one.
        quic_->reset_stream(id, static_cast<std::uint64_t>(h3::ErrorCode::stream_creation_error));
    }

    void stream_reset(quic::StreamId id, std::uint64_t app_error) override {
        // Only the CONNECT stream carries the session's life, so a reset of another stream does
        // not end it.
        if (connect_stream_ && id == *connect_stream_)
            end({SessionEnd::How::stream_reset, static_cast<std::uint32_t>(app_error), {}, {}});
    }

    void datagram(std::span<const std::uint8_t> payload) override {
        const auto parsed = h3::parse_http_datagram(payload);
        // A datagram that does not parse, names another session or arrives while the session is
        // not open is dropped without failing the connection.
        if (!parsed || !open_ || parsed->session_id != session_id_) return;
        deliver(parsed->payload, FramePath::datagram);
    }

    // Nothing is held back here waiting for room: a blocked datagram is dropped, and stream bytes
    // are handed to QUIC whole.
    void writable() override {}
    void path_changed(const SocketAddress&) override {}

    // If the session has already ended, by a capsule for instance, end() ignores this and the
    // earlier cause stands.
    void closed(Result<void> outcome) override {
        end({SessionEnd::How::connection_closed, 0, {}, outcome ? std::string() : outcome.error().one_line()});
    }

private:
    void connect_stream_data(std::span<const std::uint8_t> data, bool fin) {
        // next() takes what it consumed off the front of `data`, which is what ends this loop. One
        // chunk may hold several frames or a piece of one.
        while (!data.empty()) {
            const auto event = connect_frames_.next(data);
            switch (event.kind) {
                case h3::FrameEvent::Kind::need_more: break;
                case h3::FrameEvent::Kind::headers: {
                    // status_ doubles as the mark that the answer has come, so whatever the first
                    // status was, another HEADERS is an error.
                    if (status_) return fail("a second HEADERS on the CONNECT stream");
                    auto fields = h3::decode_field_section(event.payload);
                    if (!fields) return fail(fields.failure().error().context("the CONNECT's answer").one_line());
                    auto status = h3::decode_response_status(*fields);
                    if (!status) return fail(status.failure().error().context("the CONNECT's answer").one_line());
                    status_ = *status;
                    // Set before connected() is called, so that a handler may send the hello or a
                    // frame from inside the event.
                    open_ = *status == 200;
                    if (!quiet_) events_.connected(*status);
                    break;
                }
                case h3::FrameEvent::Kind::data: {
                    auto piece = event.payload;
                    // DATA frame boundaries mean nothing to capsules: one frame may hold several,
                    // and capsules_ carries an unfinished one over to the next. Kinds other than
                    // close and fail are passed over.
                    while (!piece.empty()) {
                        const auto capsule = capsules_.next(piece);
                        if (capsule.kind == h3::CapsuleEvent::Kind::close) {
                            end({SessionEnd::How::capsule, capsule.code, std::string(capsule.reason), {}});
                            // Whoever receives the close ends the CONNECT stream, as browsers do.
                            end_connect_stream();
                        }
                        else if (capsule.kind == h3::CapsuleEvent::Kind::fail)
                            return fail(capsule.fault.error().context("a capsule on the CONNECT stream").one_line());
                    }
                    break;
                }
                case h3::FrameEvent::Kind::fail:
                    return fail(event.fault.error().context("the CONNECT stream").one_line());
                case h3::FrameEvent::Kind::settings:
                case h3::FrameEvent::Kind::goaway:
                    return fail("a control frame on the CONNECT stream");
            }
        }
        if (!fin) return;
        // Counts only when nothing ended the session before. After a close capsule followed by
        // FIN, the reported end stays "capsule" and this call does nothing.
        end({SessionEnd::How::stream_end, 0, {}, {}});
        end_connect_stream();
        // Our close was answered: the connection has nothing more to carry.
        if (closing_) quic_->close(H3_NO_ERROR, "");
    }

    void end_connect_stream() {
        // The exchange tests and sets the flag in one step, so the FIN is written at most once,
        // whether the capsule, the server's FIN or our own close() came first.
        if (std::exchange(connect_fin_sent_, true) || !connect_stream_) return;
        (void)quic_->write_stream(*connect_stream_, {}, true);
    }

    void hello_stream_data(std::span<const std::uint8_t> data, bool fin) {
        // The reply may come in many chunks; it is gathered here and reported once, at the FIN.
        reply_.append(reinterpret_cast<const char*>(data.data()), data.size());
        if (fin && !quiet_) events_.hello_reply(reply_);
    }

    void peer_stream_data(quic::StreamId id, std::span<const std::uint8_t> data, bool fin) {
        // The first bytes of a stream create its entry, with an unknown role and fresh readers.
        auto& stream = peer_streams_[id];
        if (stream.role == PeerStream::Role::unknown) {
            const auto header = stream.header.next(data);
            switch (header.kind) {
                case h3::StreamHeader::Kind::need_more: return;
                case h3::StreamHeader::Kind::webtransport:
                    // Decided once, when the header is complete: a stream that names another
                    // session, or whose header completes while the session is not open, stays
                    // ignored.
                    stream.role = header.session_id == session_id_ && open_ ? PeerStream::Role::frames
                                                                             : PeerStream::Role::ignored;
                    break;
                case h3::StreamHeader::Kind::uni:
                    if (header.type == h3::uni_stream_type::control) {
                        if (control_seen_) return fail("a second control stream");
                        control_seen_ = true;
                        stream.role = PeerStream::Role::control;
                    } else {
                        stream.role = PeerStream::Role::ignored;  // QPACK's streams: nothing to read at capacity 0
                    }
                    break;
                case h3::StreamHeader::Kind::http3: return fail("a unidirectional stream read as bidirectional");
            }
        }
        // Whatever followed the header in the same chunk goes on to the role's reader. This also
        // runs with no bytes left, so that a bare FIN is seen.
        switch (stream.role) {
            case PeerStream::Role::control: return control_data(stream.control, data, fin);
            case PeerStream::Role::frames: return record_data(stream.records, data, fin);
            case PeerStream::Role::unknown:
            case PeerStream::Role::ignored: return;
        }
    }

    void control_data(h3::FrameReader& reader, std::span<const std::uint8_t> data, bool fin) {
        while (!data.empty()) {
            const auto event = reader.next(data);
            switch (event.kind) {
                case h3::FrameEvent::Kind::settings: {
                    const auto settings = h3::parse_settings(event.payload);
                    if (!settings) return fail(settings.failure().error().context("the server's SETTINGS").one_line());
                    // Extended CONNECT and HTTP datagrams are both required, along with any one of
                    // three ways to offer WebTransport. An absent session limit counts as 0, which
                    // offers none: with no draft-02 flag and one limit absent, the other set to 1
                    // is enough.
                    if (!settings->enable_connect_protocol || !settings->h3_datagram ||
                        !(settings->webtransport_draft02 || settings->webtransport_max_sessions.value_or(0) > 0 ||
                          settings->wt_max_sessions.value_or(0) > 0))
                        return fail("the server's SETTINGS do not offer WebTransport");
                    send_connect();
                    break;
                }
                case h3::FrameEvent::Kind::goaway:
                    if (!quiet_) events_.go_away();
                    break;
                case h3::FrameEvent::Kind::fail:
                    return fail(event.fault.error().context("the server's control stream").one_line());
                case h3::FrameEvent::Kind::need_more:
                case h3::FrameEvent::Kind::headers:
                case h3::FrameEvent::Kind::data: break;
            }
        }
        // The control stream is critical in HTTP/3, so its end is a connection error even if all
        // its frames were well formed.
        if (fin) fail("the server ended its control stream");
    }

    void record_data(h3::RecordReader& reader, std::span<const std::uint8_t> data, bool fin) {
        while (!data.empty()) {
            const auto event = reader.next(data);
            // `event.frame` is passed on as a view, so it has to be used before the reader is
            // called again.
            if (event.kind == h3::RecordEvent::Kind::record) deliver(event.frame, FramePath::stream);
            if (event.kind == h3::RecordEvent::Kind::fail)
                return fail(fmt::format("a record from the server: {}", event.reason));
        }
        // A FIN is fine between records; inside one, it means a frame was cut short.
        if (fin && !reader.at_rest()) fail("the server's frame stream ended inside a record");
    }

    void send_connect() {
        auto stream = quic_->open_bidi_stream();
        if (!stream) return fail(std::move(stream).error().context("open the CONNECT stream").one_line());
        connect_stream_ = *stream;
        // The CONNECT's stream ID is the session ID from here on: it goes into stream preambles
        // and the datagram prefix, and is what incoming streams and datagrams are matched against.
        session_id_ = static_cast<std::uint64_t>(*stream);
        const auto request =
            h3::encode_connect_request(options_.authority, options_.path, options_.origin.value_or(std::string()));
        // No FIN, as the stream must stay open to carry the close capsule later.
        if (auto written = quic_->write_stream(*stream, request, false); !written)
            fail(std::move(written).error().context("write the CONNECT").one_line());
    }

    Result<FrameSent> send_on_stream(std::span<const std::span<const std::uint8_t>> frame_parts,
                                     std::size_t frame_size) {
        // Made before a stream is opened, so a size that the record format refuses leaves nothing
        // behind.
        const auto header = h3::record_header(frame_size);
        if (!header) return header.error();
        record_.clear();
        // The stream is opened with the first record that needs it and then kept. Its preamble
        // must come once and before all records, so it is put in the same buffer ahead of the
        // first.
        if (!frame_stream_) {
            auto stream = quic_->open_uni_stream();
            if (!stream) return std::move(stream).error().context("open the frame stream");
            frame_stream_ = *stream;
            std::array<std::uint8_t, h3::MAX_STREAM_PREAMBLE_BYTES> preamble{};
            record_.assign(preamble.begin(), preamble.begin() + h3::write_uni_stream_preamble(session_id_, preamble));
        }
        record_.insert(record_.end(), header->begin(), header->end());
        for (const auto part : frame_parts) record_.insert(record_.end(), part.begin(), part.end());
        if (auto written = quic_->write_stream(*frame_stream_, record_, false); !written)
            return std::move(written).error().context("queue a record on the frame stream");
        return FrameSent::stream;
    }

    // Both paths end here. Once the session is over, frames still in flight are dropped, so none
    // follows ended().
    void deliver(std::span<const std::uint8_t> frame, FramePath path) {
        if (ended_) return;
        if (frame.size() < 2) return fail(fmt::format("a frame of {} bytes from the server, shorter than its port", frame.size()));
        // The port is big-endian: bytes 0x1F 0x90 give 0x1F90, or 8080. A frame of exactly two
        // bytes is valid and has an empty payload.
        const auto port = static_cast<std::uint16_t>(frame[0] << 8 | frame[1]);
        if (!quiet_) events_.frame(port, frame.subspan(2), path);
    }

    // The server broke the protocol: the session ends with why, and the connection with it.
    void fail(std::string why) {
        end({SessionEnd::How::connection_closed, 0, {}, why});
        if (quic_ && !quic_->is_closed())
            quic_->close(static_cast<std::uint64_t>(h3::ErrorCode::general_protocol_error), why);
    }

    void end(SessionEnd how) {
        if (ended_) return;
        // Set before the handler runs, so that a close() or a failure from inside ended() cannot
        // report a second end.
        ended_ = true;
        open_ = false;
        if (!quiet_) events_.ended(how);
    }

    WebTransportClientOptions options_;
    WebTransportEvents& events_;
    std::unique_ptr<QuicClient> quic_;
    bool quiet_ = false;  // being destroyed: no more events
    bool control_seen_ = false;
    // Each is empty until its stream is opened; frame_stream_ may stay empty for a session whose
    // frames all fit in datagrams.
    std::optional<quic::StreamId> connect_stream_, hello_stream_, frame_stream_;
    std::uint64_t session_id_ = 0;
    std::optional<int> status_;
    // True from a 200 answer to the session's end; hello(), send() and close() depend on it.
    bool open_ = false;
    // Set by our own close(); the server's FIN on the CONNECT stream then closes the connection
    // too.
    bool closing_ = false;
    bool connect_fin_sent_ = false;
    // The latch behind end(): once set, it is not cleared.
    bool ended_ = false;
    h3::FrameReader connect_frames_{h3::StreamRole::request};
    h3::CapsuleReader capsules_;
    std::string reply_;
    std::unordered_map<quic::StreamId, PeerStream> peer_streams_;
    std::vector<std::uint8_t> record_;  // one record on its way to the frame stream; capacity kept
};

WebTransportClient::WebTransportClient(std::unique_ptr<WebTransportClientImpl> impl) : impl_(std::move(impl)) {}
// Defined here, where the implementation is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
WebTransportClient::~WebTransportClient() = default;

Result<std::unique_ptr<WebTransportClient>> WebTransportClient::connect(asio::io_context& context,
                                                                       const WebTransportClientOptions& options,
                                                                       WebTransportEvents& events) {
    auto impl = std::make_unique<WebTransportClientImpl>(options, events);
    if (auto started = impl->start(context); !started) return std::move(started).error();
    // Plain new, because make_unique cannot reach the private constructor.
    return std::unique_ptr<WebTransportClient>(new WebTransportClient(std::move(impl)));
}

Result<void> WebTransportClient::hello(std::string_view json) { return impl_->hello(json); }

Result<FrameSent> WebTransportClient::send_frame(std::uint16_t port, std::span<const std::uint8_t> payload,
                                                 SendPath path) {
    // High byte first: port 8080 becomes 0x1F, 0x90. The array lives on the stack, which is enough
    // because the spans are used only during the send() call.
    const std::array<std::uint8_t, 2> port_bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
    const std::array<std::span<const std::uint8_t>, 2> parts{std::span<const std::uint8_t>(port_bytes), payload};
    return impl_->send(parts, 2 + payload.size(), path);
}

// The bytes go out as given, with no port added and no minimum length checked.
Result<FrameSent> WebTransportClient::send_frame_bytes(std::span<const std::uint8_t> frame, SendPath path) {
    const std::array<std::span<const std::uint8_t>, 1> parts{frame};
    return impl_->send(parts, frame.size(), path);
}

void WebTransportClient::close(std::uint32_t code, std::string_view reason) { impl_->close(code, reason); }
Result<void> WebTransportClient::migrate() { return impl_->migrate(); }
void WebTransportClient::flush() { impl_->flush(); }
std::size_t WebTransportClient::max_frame_in_datagram() const { return impl_->max_frame_in_datagram(); }
const SocketAddress& WebTransportClient::local_address() const { return impl_->local_address(); }
std::optional<std::array<std::uint8_t, 32>> WebTransportClient::server_certificate_sha256() const {
    return impl_->server_certificate_sha256();
}
bool WebTransportClient::is_closed() const { return impl_->is_closed(); }

}  // namespace qm::testkit
