#pragma once

#include "transport/quic/packet_batch.hpp"
#include "transport/quic/quic_connection.hpp"
#include "transport/quic/stream_send_buffer.hpp"
#include "transport/quic/udp_address.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::quic {

// Connection IDs this side issues: long enough to be unguessable, and the
// first byte names the worker that owns them.
inline constexpr std::size_t CID_LENGTH = 16;

ngtcp2_tstamp quic_now();
ngtcp2_cid random_cid(std::uint8_t first_byte);

// What a connection needs of whoever owns its socket: the endpoint for a
// server connection, the test client for its own.
class ConnectionCore;

class ConnectionHost {
public:
    virtual PacketBatch& batch() = 0;
    // The socket a packet on `path` leaves from.
    virtual int socket_for(const ngtcp2_path& path) = 0;
    // A connection ID the connection has issued, or one it no longer uses.
    virtual void cid_issued(ConnectionCore& connection, const ngtcp2_cid& cid) = 0;
    virtual void cid_retired(ConnectionCore& connection, const ngtcp2_cid& cid) = 0;
    // Something was queued: the host settles the connection (writes,
    // closed()) at the end of its event, or soon from its io_context when
    // this came from outside one.
    virtual void settle_later(ConnectionCore& connection) = 0;

protected:
    ~ConnectionHost() = default;
};

struct QuicLimits {
    std::chrono::milliseconds idle_timeout{30'000};
    std::chrono::milliseconds handshake_timeout{10'000};
};

// The settings and transport parameters both sides use: DATAGRAM frames up
// to 65535, 16 streams of each kind, a few hundred KiB of flow control.
void default_settings(ngtcp2_settings& settings, const QuicLimits& limits);
void default_transport_params(ngtcp2_transport_params& params, const QuicLimits& limits);
// The GnuTLS priorities of both sides: TLS 1.3 only.
inline constexpr const char* TLS_PRIORITY = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
inline constexpr std::string_view ALPN_H3 = "h3";

// One QUIC connection over ngtcp2 and GnuTLS, the logic both sides share:
// the callbacks, the stream bytes kept until acknowledged, packet writing,
// datagrams, closing and draining. The host feeds it packets and expiries
// and, after each event, settle()s it.
class ConnectionCore : public Connection {
public:
    enum class Phase : std::uint8_t { handshake, open, closing, draining, gone };

    explicit ConnectionCore(ConnectionHost& host);
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;
    virtual ~ConnectionCore();

    // The callbacks a connection of either side is made with.
    static const ngtcp2_callbacks& callbacks(bool client);
    // Takes over a connection made with callbacks() and `this` as its user
    // data, and its TLS session (the host has set ALPN and credentials).
    // The connection IDs it issues begin with `cid_byte`.
    void adopt(ngtcp2_conn* conn, gnutls_session_t tls, const SocketAddress& peer, std::uint8_t cid_byte);
    // Kept until the TLS session is gone: what it was given to use.
    void hold(std::shared_ptr<const void> keep) { held_ = std::move(keep); }

    // A packet that came in on `path`.
    void receive(const ngtcp2_path& path, std::span<const std::uint8_t> packet, ngtcp2_tstamp now);
    // The time expiry() named has come.
    void expire(ngtcp2_tstamp now);
    // After an event: packets out into the host's batch, closed() if due.
    void settle(ngtcp2_tstamp now);
    // When expire() is due next (the end of draining among the rest).
    ngtcp2_tstamp expiry() const;

    Phase phase() const { return phase_; }
    // Whether closed() has been called.
    bool told_closed() const { return closed_told_; }
    ngtcp2_conn* native() const { return conn_; }
    gnutls_session_t tls() const { return tls_; }

    void set_events(ConnectionEvents& events) override { events_ = &events; }
    const SocketAddress& peer() const override { return peer_; }
    Result<StreamId> open_uni_stream() override;
    Result<void> write_stream(StreamId id, std::span<const std::uint8_t> data, bool fin) override;
    std::size_t unacknowledged_stream_bytes() const override { return sends_.unacknowledged(); }
    void reset_stream(StreamId id, std::uint64_t app_error) override;
    DatagramSent send_datagram(std::span<const std::span<const std::uint8_t>> parts) override;
    std::size_t max_datagram_payload() const override;
    void ping() override;
    void close(std::uint64_t app_error, std::string_view reason) override;
    void flush() override;

    // A bidirectional stream of ours: a client's requests.
    Result<StreamId> open_bidi_stream() { return open_stream(true); }

private:
    Result<StreamId> open_stream(bool bidi);

    struct Callbacks;
    friend struct Callbacks;

    void write_packets(ngtcp2_tstamp now);
    void commit_packet(const ngtcp2_path& path, std::size_t length);
    // A local failure (ngtcp2's error `code`): CONNECTION_CLOSE, then closing.
    void fail(int code, ngtcp2_tstamp now);
    void start_closing(const ngtcp2_connection_close_error& error, ngtcp2_tstamp now);
    void end_now(Result<void> outcome);
    void finish(Result<void> outcome, Phase next, ngtcp2_tstamp now);
    Result<void> peer_close_outcome() const;
    void take_deferred(ngtcp2_tstamp now);
    void wrote_outside_event();

    ConnectionHost& host_;
    std::shared_ptr<const void> held_;  // declared before tls_, so gone after it
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref ref_{};
    ConnectionEvents* events_ = nullptr;
    SocketAddress peer_;
    std::uint8_t cid_byte_ = 0;
    Phase phase_ = Phase::handshake;
    StreamSendBuffer sends_;

    // Inside ngtcp2 (its callbacks run within read and write), which must
    // not be entered again: what the layer above asks then waits until it
    // has returned.
    bool in_ngtcp2_ = false;
    bool ping_due_ = false;
    bool refused_since_writable_ = false;
    std::optional<std::pair<std::uint64_t, std::string>> close_due_;
    // Datagrams sent from inside a callback (an echo), [length: u16][payload].
    std::vector<std::uint8_t> deferred_datagrams_;

    std::optional<Result<void>> closed_due_;
    bool closed_told_ = false;
    std::vector<std::uint8_t> closing_packet_;  // sent again for each packet while closing
    ngtcp2_tstamp gone_at_ = UINT64_MAX;
};

}  // namespace qm::quic
