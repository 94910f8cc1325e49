#pragma once

#include "base/net.hpp"

#include <chrono>
#include <cstdint>
#include <span>
#include <utility>

namespace qm {

class TlsServerContext;
struct TlsWriteScratch;

// What a readiness wait calls back: a function and the object it works on.
// Two words, so that a wait costs what the reactor keeps for any wait.
class ReadyCallback {
public:
    template <auto Method, class T>
    static ReadyCallback to(T& target) {
        return ReadyCallback([](void* t, const error_code& ec) { (static_cast<T*>(t)->*Method)(ec); }, &target);
    }
    void operator()(const error_code& ec) const { call_(target_, ec); }

private:
    ReadyCallback(void (*call)(void*, const error_code&), void* target) : call_(call), target_(target) {}
    void (*call_)(void*, const error_code&);
    void* target_;
};

// The client's byte stream as everything above sees it: a TCP socket, and
// TLS over it once its handshake is done; nothing above knows which. Reads
// and writes never wait. Waits come in two forms: readiness callbacks for
// the relay, which must hold no coroutine frame while idle, and awaitables
// for the steps before it. Every wait completes exactly once, with an
// error once the stream is closed or its waits cancelled. One thread only.
class Transport {
public:
    virtual ~Transport() = default;

    // Bytes into `into`, as many as are at hand. would_block: wait until
    // readable first; eof: the client has ended its stream.
    virtual std::size_t read(std::span<std::uint8_t> into, error_code& ec) = 0;
    // As much of the gather as the stream takes now, in order; a stream that
    // takes nothing now is no error. Bytes not taken must be offered again.
    virtual std::size_t write(std::span<const asio::const_buffer> buffers, error_code& ec) = 0;
    // A look that takes nothing: how many bytes wait (up to the size of
    // `into`); would_block while none has come, eof once the stream has ended.
    virtual std::size_t peek(std::span<std::uint8_t> into, error_code& ec) = 0;
    // Takes exactly the bytes a peek has shown, before any TLS: eof if fewer come.
    virtual error_code take(std::span<std::uint8_t> into) = 0;
    // Whether not one byte has come through read() or a TLS handshake yet
    // (what take() took aside).
    virtual bool received_nothing() const = 0;
    // Whether input waits inside the transport: the next read must not wait first.
    virtual bool has_buffered_input() const = 0;

    // `ready` once a read may bring more, or a write may take more.
    virtual void wait_readable(ReadyCallback ready) = 0;
    virtual void wait_writable(ReadyCallback ready) = 0;
    virtual Awaitable<error_code> readable() = 0;
    virtual Awaitable<error_code> writable() = 0;
    // Every pending wait completes now, with operation_aborted.
    virtual void cancel() = 0;

    // Server-side TLS: its session, then its handshake. From the handshake's
    // success on, everything goes through TLS. false: the library is out of
    // memory, and nothing has changed. Records are joined in `scratch`, the
    // worker's.
    virtual bool start_tls(const TlsServerContext& context, TlsWriteScratch& scratch) = 0;
    virtual Awaitable<error_code> tls_handshake() = 0;

    // Ends the stream now: TLS's close_notify and then the FIN go out behind
    // whatever has been written, and what the client already sent is
    // discarded first (bounded) so that the close sends a FIN, not a reset
    // that could take the last frames with it. Nothing waits for the client.
    virtual void close_now() = 0;
    // Gives the descriptor back at once.
    virtual void close() = 0;
    // Reading stops; what is written still goes out.
    virtual void shutdown_receive() = 0;
    // How long written bytes may stay unacknowledged before the kernel gives up on the client.
    virtual void set_user_timeout(std::chrono::milliseconds limit) = 0;
    virtual Executor executor() = 0;

    // At least one byte, or the error that ended the stream.
    Awaitable<std::pair<error_code, std::size_t>> read_some(std::span<std::uint8_t> into);
    // All of `bytes`, waiting as the stream needs.
    Awaitable<error_code> write_all(std::span<const std::uint8_t> bytes);
};

}  // namespace qm
