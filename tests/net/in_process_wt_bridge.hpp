// A WebTransport bridge run in process: one worker with its QUIC endpoint,
// the worker's acceptor as the bridge's, and a UDP echo as its game server
// on that same thread; the test kit's blocking WebTransport client on the
// test's side. All on loopback.
#pragma once

#include "app/config.hpp"
#include "app/self_signed_certificate.hpp"
#include "app/webtransport_endpoints.hpp"
#include "relay/loop_data.hpp"
#include "relay/wt_connection.hpp"
#include "transport/quic/endpoint.hpp"

#include "net/in_process_bridge.hpp"
#include "testkit/webtransport_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace qm {

using testkit::BlockingWebTransportClient;
using testkit::WebTransportClientOptions;

class InProcessWtBridge final : private quic::Acceptor {
public:
    explicit InProcessWtBridge(Cli cli = {}) : lookups_(system_lookup) {
        auto config = Config::from_cli(std::move(cli));
        EXPECT_TRUE(config) << config.error().one_line();
        SharedState shared{std::make_shared<const ConnectionPolicy>(config->connection), Resolver{&lookups_}};
        if (config->max_connections != 0) shared.limit = std::make_shared<ConnectionLimit>(config->max_connections);
        if (config->max_connections_per_ip != 0)
            shared.per_address = std::make_shared<PerAddressLimit>(config->max_connections_per_ip);
        if (config->connection.resume_window.count() != 0) shared.resumable = std::make_shared<SessionRegistry>();
        if (config->max_buffered_input != 0)
            shared.input_budget = std::make_shared<ws::InputBudget>(config->max_buffered_input);
        loop().shared = std::move(shared);

        auto certificate = SelfSignedCertificate::make(std::chrono::system_clock::now());
        EXPECT_TRUE(certificate);
        sha256_ = certificate->sha256;
        auto made = quic::ServerCredentials::from_pem(certificate->certificate_pem, certificate->key_pem);
        EXPECT_TRUE(made);
        credentials_ = std::make_unique<quic::CurrentCredentials>(std::move(*made));
        auto opened = quic::Endpoint::open(
            context(), endpoint_settings(*SocketAddress::parse("127.0.0.1:0"), config->connection, *credentials_, 0),
            *this);
        EXPECT_TRUE(opened) << opened.error().one_line();
        endpoint_ = std::move(*opened);
        quic::Endpoint* self = endpoint_.get();
        endpoint_->set_siblings({&self, 1});
        endpoint_->start();
        asio::co_spawn(context(), echo(), asio::detached);
        thread_ = std::thread([this] { context().run(); });
    }
    ~InProcessWtBridge() {
        context().stop();
        thread_.join();
        // The endpoint goes before the sessions it served, on no thread but this one.
        endpoint_.reset();
    }
    InProcessWtBridge(const InProcessWtBridge&) = delete;
    InProcessWtBridge& operator=(const InProcessWtBridge&) = delete;

    std::uint16_t game_server_port() const { return game_server_.local_endpoint().port(); }

    WebTransportClientOptions client_options(std::optional<std::string> origin = "https://localhost") const {
        WebTransportClientOptions options;
        options.quic.server = endpoint_->local_address();
        options.quic.certificate_sha256 = sha256_;
        options.origin = std::move(origin);
        return options;
    }
    Result<std::unique_ptr<BlockingWebTransportClient>> connect(std::optional<std::string> origin = "https://localhost",
                                                                std::chrono::milliseconds timeout =
                                                                    BlockingWebTransportClient::WAIT) const {
        return BlockingWebTransportClient::connect(client_options(std::move(origin)), timeout);
    }
    // Connects and sends the hello for the game server; the client once the reply says it may relay.
    std::unique_ptr<BlockingWebTransportClient> relaying_client() const {
        auto client = connect();
        EXPECT_TRUE(client) << client.error().one_line();
        if (!client) return nullptr;
        auto reply = (*client)->hello(R"({"v":1,"host":"127.0.0.1","login_port":)" +
                                      std::to_string(game_server_port()) + "}");
        EXPECT_TRUE(reply && reply->find(R"("ok":true)") != std::string::npos);
        return std::move(*client);
    }

    // `look` applied to the worker's LoopData on the bridge's thread.
    template <class Look>
    auto on_worker(Look look) {
        std::packaged_task<decltype(look(loop()))()> task([&] { return look(loop()); });
        auto result = task.get_future();
        asio::post(context(), [&task] { task(); });
        return result.get();
    }
    // The game server sends `payload` to the session it last heard from.
    void game_server_sends(std::string payload) {
        on_worker([&](LoopData&) {
            error_code ignored;
            return game_server_.send_to(asio::buffer(payload), last_heard_, 0, ignored);
        });
    }

    // Waits, a bounded while, until `holds(loop)` on the bridge's thread.
    template <class Holds>
    bool eventually(Holds holds, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        return eventually_on(*this, holds, bound);
    }
    void hold_clock() {
        on_worker([](LoopData& loop) { loop.clock.hold(); });
    }
    // Moves the held clock on by `by`, and sweeps as the worker's timer would then.
    void advance_clock(WorkerClock::duration by) {
        on_worker([by](LoopData& loop) {
            loop.clock.advance(by);
            loop.connections.sweep();
        });
    }
    // The endpoint's stop and every session's, as the graceful stop asks them.
    void stop_all() {
        endpoint_->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        on_worker([](LoopData& loop) {
            loop.connections.stop_all({}, [] {});
            return 0;
        });
    }

private:
    // As echo_datagrams, remembering whom it answered.
    Awaitable<void> echo() {
        std::array<char, 5000> buffer;
        for (;;) {
            auto [ec, n] = co_await game_server_.async_receive_from(asio::buffer(buffer), last_heard_, use_tuple);
            if (ec) co_return;
            co_await game_server_.async_send_to(asio::buffer(buffer.data(), n), last_heard_, use_tuple);
        }
    }
    quic::ConnectionEvents* accept(quic::Connection& connection) override {
        return accept_webtransport(connection, loop());
    }
    asio::io_context& context() { return worker_.context(); }
    LoopData& loop() { return worker_.data(); }

    WorkerContext worker_;
    HostLookups lookups_;
    UdpSocket game_server_{context(), {asio::ip::address_v4::loopback(), 0}};
    udp::endpoint last_heard_;
    std::array<std::uint8_t, 32> sha256_{};
    std::unique_ptr<quic::CurrentCredentials> credentials_;
    std::unique_ptr<quic::Endpoint> endpoint_;
    std::thread thread_;
};

}  // namespace qm
