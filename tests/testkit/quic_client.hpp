#pragma once

#include "base/error.hpp"
#include "base/net.hpp"
#include "base/socket_address.hpp"
#include "transport/quic/quic_connection.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qm::testkit {

struct QuicClientOptions {
    SocketAddress server;
    // The SNI; certificates are never checked against it (see below).
    std::string server_name = "localhost";
    // What ALPN offers: h3, unless a test wants to be refused.
    std::string alpn = "h3";
    // How the server's certificate is judged: its leaf's SHA-256, as a page's
    // serverCertificateHashes does; or a chain to a CA file; or neither, not
    // at all (tests that care about something else).
    std::optional<std::array<std::uint8_t, 32>> certificate_sha256;
    std::string ca_file;
    // Also the bound on the handshake.
    std::chrono::milliseconds idle_timeout{30'000};
};

class QuicClientImpl;

// A QUIC client for tests and benchmarks (ALPN h3, DATAGRAM frames up to
// 65535), on a single-threaded io_context, that a layer above drives
// through quic::Connection exactly as the bridge's HTTP/3 side drives a
// server connection, and that reports through quic::ConnectionEvents.
// Writes go out when the event that made them ends, or at flush(): a test
// that writes from outside an event calls flush().
class QuicClient final : public quic::Connection {
public:
    // Sends the first Initial; handshake_done() or closed() follows on
    // `context`. `events` outlives the client.
    static Result<std::unique_ptr<QuicClient>> connect(asio::io_context& context, const QuicClientOptions& options,
                                                       quic::ConnectionEvents& events);
    ~QuicClient();

    Result<quic::StreamId> open_bidi_stream();
    // Moves to a new UDP socket (a new local port) and validates the new
    // path, as a player switching networks does. Refused while the client
    // has no connection ID of the server's to spare (the server sends more
    // as the client retires old ones).
    Result<void> migrate();
    const SocketAddress& local_address() const;
    // Whether closed() has been called.
    bool is_closed() const;
    // The SHA-256 of the leaf certificate the server presented.
    std::optional<std::array<std::uint8_t, 32>> server_certificate_sha256() const;

    void set_events(quic::ConnectionEvents& events) override;
    const SocketAddress& peer() const override;
    Result<quic::StreamId> open_uni_stream() override;
    Result<void> write_stream(quic::StreamId id, std::span<const std::uint8_t> data, bool fin) override;
    std::size_t unacknowledged_stream_bytes() const override;
    void reset_stream(quic::StreamId id, std::uint64_t app_error) override;
    quic::DatagramSent send_datagram(std::span<const std::span<const std::uint8_t>> parts) override;
    std::size_t max_datagram_payload() const override;
    void ping() override;
    void close(std::uint64_t app_error, std::string_view reason) override;
    void flush() override;

private:
    explicit QuicClient(std::unique_ptr<QuicClientImpl> impl);

    std::unique_ptr<QuicClientImpl> impl_;
};

}  // namespace qm::testkit
