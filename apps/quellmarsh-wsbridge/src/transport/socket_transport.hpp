#pragma once

#include "transport/transport.hpp"

#include <memory>

namespace qm {

class TlsSession;

// The transport of a connection accepted on a TCP socket. Plain or TLS is
// chosen once, when the TLS handshake completes: from then on every read,
// write and look goes through the other set of operations, and no call
// asks again which one it is.
class SocketTransport final : public Transport {
public:
    explicit SocketTransport(TcpSocket socket);
    // Through a TLS session over `socket` whose handshake is done.
    SocketTransport(TcpSocket socket, std::unique_ptr<TlsSession> established);
    ~SocketTransport() override;
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    std::size_t read(std::span<std::uint8_t> into, error_code& ec) override;
    std::size_t write(std::span<const asio::const_buffer> buffers, error_code& ec) override;
    std::size_t peek(std::span<std::uint8_t> into, error_code& ec) override;
    error_code take(std::span<std::uint8_t> into) override;
    bool received_nothing() const override;
    bool has_buffered_input() const override;

    void wait_readable(ReadyCallback ready) override;
    void wait_writable(ReadyCallback ready) override;
    Awaitable<error_code> readable() override;
    Awaitable<error_code> writable() override;
    void cancel() override;

    bool start_tls(const TlsServerContext& context, TlsWriteScratch& scratch) override;
    Awaitable<error_code> tls_handshake() override;

    void close_now() override;
    void close() override;
    void shutdown_receive() override;
    void set_user_timeout(std::chrono::milliseconds limit) override;
    Executor executor() override { return socket_.get_executor(); }

private:
    struct StreamOps;
    static const StreamOps PLAIN;
    static const StreamOps OVER_TLS;

    TcpSocket socket_;
    // Once its handshake has begun; the stream goes through it once that is done.
    std::unique_ptr<TlsSession> tls_;
    const StreamOps* ops_;
    bool delivered_ = false;  // a plain read has brought a byte
};

}  // namespace qm
