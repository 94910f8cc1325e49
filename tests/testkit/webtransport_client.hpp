#pragma once

// The project's own WebTransport client, for tests and benchmarks: QUIC
// (testkit::QuicClient), HTTP/3's control stream and the extended CONNECT,
// then the bridge's protocol on the session: the JSON hello on a
// bidirectional stream, frames `[port: u16 big-endian][payload]` as HTTP
// datagrams or, when too big for one, as records on a unidirectional stream.
//
// Two forms: WebTransportClient, driven by events on an io_context the
// caller runs (a benchmark loop), and BlockingWebTransportClient, which runs
// one on a thread of its own and waits with a bound (tests).

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/socket_address.hpp"
#include "testkit/quic_client.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm::testkit {

struct WebTransportClientOptions {
    // Where to, and how the server's certificate is judged.
    QuicClientOptions quic;
    // The CONNECT's :authority; empty: the server's address ("127.0.0.1:4433").
    std::string authority;
    std::string path = "/";
    // The Origin a page would send; none: no origin field at all.
    std::optional<std::string> origin = "https://localhost";
};

// How a frame travelled.
enum class FramePath : std::uint8_t {
    datagram,  // one HTTP datagram
    stream,    // a record on a unidirectional stream of the session
};

// What send_frame() did with a frame.
enum class FrameSent : std::uint8_t {
    datagram,  // handed to QUIC as a datagram (which may still be lost)
    stream,    // queued on our unidirectional stream
    blocked,   // a datagram congestion refused: dropped
};

// How to send a frame: by its size (a datagram when it fits the session's
// datagram limit), or forced one way.
enum class SendPath : std::uint8_t { automatic, datagram, stream };

// How the session ended, from the client's side.
struct SessionEnd {
    enum class How : std::uint8_t {
        capsule,            // CLOSE_WEBTRANSPORT_SESSION: code and reason
        stream_end,         // the CONNECT stream ended (FIN) without a capsule
        stream_reset,       // the CONNECT stream was reset: code is the stream error
        connection_closed,  // the QUIC connection went first: error says how
        local_close,        // our own close()
    };
    How how = How::connection_closed;
    std::uint32_t code = 0;
    std::string reason;
    // For connection_closed: the QUIC layer's account; empty for a clean close.
    std::string error;
};

const char* to_string(SessionEnd::How how);

// What a WebTransportClient reports, on its io_context's thread.
class WebTransportEvents {
public:
    // The CONNECT's response status: 200 opens the session; any other is a refusal.
    virtual void connected(int status) = 0;
    // The hello stream's reply, read to its end.
    virtual void hello_reply(std::string_view reply) = 0;
    // One frame from the bridge; `payload` is valid for the call only.
    virtual void frame(std::uint16_t port, std::span<const std::uint8_t> payload, FramePath path) = 0;
    // The server's GOAWAY on its control stream.
    virtual void go_away() = 0;
    // Once: the session is over (the QUIC connection may outlive it briefly).
    virtual void ended(const SessionEnd& end) = 0;

protected:
    ~WebTransportEvents() = default;
};

class WebTransportClientImpl;

// The event-driven form. Every call is made on the io_context's thread.
// Writes made outside an event go out at flush() (or with the next event).
class WebTransportClient {
public:
    // Starts the QUIC handshake; on its end the control stream and the
    // CONNECT go out, and connected() (or ended()) follows. `events`
    // outlives the client.
    static Result<std::unique_ptr<WebTransportClient>> connect(asio::io_context& context,
                                                               const WebTransportClientOptions& options,
                                                               WebTransportEvents& events);
    ~WebTransportClient();
    WebTransportClient(const WebTransportClient&) = delete;
    WebTransportClient& operator=(const WebTransportClient&) = delete;

    // Opens the hello stream (0x41 + session ID), writes `json` and ends our
    // side; hello_reply() follows. Only after connected(200).
    Result<void> hello(std::string_view json);
    // One frame `[port][payload]`, with no copy of the payload before QUIC's.
    Result<FrameSent> send_frame(std::uint16_t port, std::span<const std::uint8_t> payload,
                                 SendPath path = SendPath::automatic);
    // Any bytes as one frame, for frames a well-behaved client never sends
    // (shorter than a port, say).
    Result<FrameSent> send_frame_bytes(std::span<const std::uint8_t> frame, SendPath path = SendPath::automatic);
    // CLOSE_WEBTRANSPORT_SESSION with `code` and `reason`, then the CONNECT
    // stream's FIN; the QUIC connection is closed once the server answers.
    void close(std::uint32_t code, std::string_view reason);
    // A new local UDP port, validated as a player switching networks does.
    Result<void> migrate();
    void flush();

    // The largest frame that goes as one datagram now.
    std::size_t max_frame_in_datagram() const;
    const SocketAddress& local_address() const;
    // The SHA-256 of the leaf certificate the server presented.
    std::optional<std::array<std::uint8_t, 32>> server_certificate_sha256() const;
    bool is_closed() const;

private:
    explicit WebTransportClient(std::unique_ptr<WebTransportClientImpl> impl);

    std::unique_ptr<WebTransportClientImpl> impl_;
};

// A frame as received, owned.
struct ReceivedFrame {
    std::uint16_t port = 0;
    std::string payload;
    FramePath path = FramePath::datagram;
};

// The blocking form: a WebTransportClient on an io_context of its own, run
// by a thread of its own so that QUIC keeps acknowledging and retransmitting
// while a test waits elsewhere. Every wait is bounded; none throws.
class BlockingWebTransportClient {
public:
    static constexpr std::chrono::milliseconds WAIT{10'000};

    // Connects and waits for the CONNECT's response: the client, whatever the
    // status (see status()); an error when QUIC failed or nothing answered
    // within `timeout`.
    static Result<std::unique_ptr<BlockingWebTransportClient>> connect(const WebTransportClientOptions& options,
                                                                       std::chrono::milliseconds timeout = WAIT);
    ~BlockingWebTransportClient();
    BlockingWebTransportClient(const BlockingWebTransportClient&) = delete;
    BlockingWebTransportClient& operator=(const BlockingWebTransportClient&) = delete;

    int status() const;
    // Sends the hello and waits for the reply read to its end.
    Result<std::string> hello(std::string_view json, std::chrono::milliseconds timeout = WAIT);
    Result<FrameSent> send_frame(std::uint16_t port, std::string_view payload, SendPath path = SendPath::automatic);
    Result<FrameSent> send_frame_bytes(std::string_view frame, SendPath path = SendPath::automatic);
    // The next frame received (in arrival order); none within `timeout`.
    std::optional<ReceivedFrame> next_frame(std::chrono::milliseconds timeout = WAIT);
    // How the session ended; none yet within `timeout`.
    std::optional<SessionEnd> wait_end(std::chrono::milliseconds timeout = WAIT);
    // Whether the server's GOAWAY arrived within `timeout`.
    bool wait_go_away(std::chrono::milliseconds timeout = WAIT);
    void close(std::uint32_t code, std::string_view reason);
    Result<void> migrate();

    std::size_t max_frame_in_datagram() const;
    SocketAddress local_address() const;
    // "[127.0.0.1:port]", as the bridge names its peer.
    std::string peer_name() const;
    std::optional<std::array<std::uint8_t, 32>> server_certificate_sha256() const;

private:
    struct State;
    explicit BlockingWebTransportClient(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace qm::testkit
