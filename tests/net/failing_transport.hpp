// A transport that fails its n-th operation (a read, a look, a write or a
// wait; counted from 0) and every one after it, as a client whose stream
// breaks there would; until then each goes to the real transport beneath.
// Closing and cancelling always go through: they are how the connection ends.
#pragma once

#include "transport/transport.hpp"

#include <memory>

namespace qm {

class FailingTransport final : public Transport {
public:
    // How many operations a run has seen, and whether the fault was reached.
    struct Count {
        int fail_at = 0;
        int seen = 0;
        bool reached() const { return seen > fail_at; }
    };

    FailingTransport(std::unique_ptr<Transport> real, std::shared_ptr<Count> count)
        : real_(std::move(real)), count_(std::move(count)) {}

    std::size_t read(std::span<std::uint8_t> into, error_code& ec) override {
        if (fails(ec)) return 0;
        return real_->read(into, ec);
    }
    std::size_t write(std::span<const asio::const_buffer> buffers, error_code& ec) override {
        if (fails(ec)) return 0;
        return real_->write(buffers, ec);
    }
    std::size_t peek(std::span<std::uint8_t> into, error_code& ec) override {
        if (fails(ec)) return 0;
        return real_->peek(into, ec);
    }
    error_code take(std::span<std::uint8_t> into) override {
        if (error_code ec; fails(ec)) return ec;
        return real_->take(into);
    }
    bool received_nothing() const override { return real_->received_nothing(); }
    bool has_buffered_input() const override { return real_->has_buffered_input(); }

    // A failed wait completes later, as a real one does, never from inside the call.
    void wait_readable(ReadyCallback ready) override {
        if (error_code ec; fails(ec)) return asio::post(real_->executor(), [ready, ec] { ready(ec); });
        real_->wait_readable(ready);
    }
    void wait_writable(ReadyCallback ready) override {
        if (error_code ec; fails(ec)) return asio::post(real_->executor(), [ready, ec] { ready(ec); });
        real_->wait_writable(ready);
    }
    Awaitable<error_code> readable() override {
        if (error_code ec; fails(ec)) co_return ec;
        co_return co_await real_->readable();
    }
    Awaitable<error_code> writable() override {
        if (error_code ec; fails(ec)) co_return ec;
        co_return co_await real_->writable();
    }
    void cancel() override { real_->cancel(); }

    bool start_tls(const TlsServerContext& context, TlsWriteScratch& scratch) override {
        return real_->start_tls(context, scratch);
    }
    Awaitable<error_code> tls_handshake() override {
        if (error_code ec; fails(ec)) co_return ec;
        co_return co_await real_->tls_handshake();
    }

    void close_now() override { real_->close_now(); }
    void close() override { real_->close(); }
    void shutdown_receive() override { real_->shutdown_receive(); }
    void set_user_timeout(std::chrono::milliseconds limit) override { real_->set_user_timeout(limit); }
    Executor executor() override { return real_->executor(); }

private:
    bool fails(error_code& ec) {
        if (count_->seen++ < count_->fail_at) return false;
        ec = asio::error::connection_reset;
        return true;
    }

    std::unique_ptr<Transport> real_;
    std::shared_ptr<Count> count_;
};

}  // namespace qm
