// One connection of the bridge run in process: the bridge's side on a thread
// of its own with a UDP echo as its game server on that same thread, and a
// plain blocking client on the test's thread. All on loopback.
#pragma once

#include "app/config.hpp"
#include "relay/connection.hpp"
#include "relay/loop_data.hpp"
#include "transport/socket_transport.hpp"

#include "testkit/ws_frames.hpp"
#include "testkit/ws_upgrade.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace qm {

// The bridge's accept loop in its plainest form: every connection on the
// acceptor's own context, whose LoopData `loop` is.
inline Awaitable<void> accept_all(tcp::acceptor& acceptor, LoopData& loop,
                                  std::shared_ptr<const TlsServerContext> tls = {}) {
    auto& context = static_cast<asio::io_context&>(acceptor.get_executor().context());
    for (;;) {
        tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor.async_accept(context, peer, use_tuple);
        if (ec) co_return;
        spawn_connection(std::move(socket), peer, loop, tls);
    }
}

// A game server: sends every datagram back to where it came from, until its
// socket closes.
inline Awaitable<void> echo_datagrams(UdpSocket& socket) {
    std::array<char, 5000> buffer;
    udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, use_tuple);
        if (ec) co_return;
        co_await socket.async_send_to(asio::buffer(buffer.data(), n), from, use_tuple);
    }
}

// FIN, the opcode and a zero masking key: the payload goes as is.
inline std::string client_frame(std::uint8_t opcode, std::string_view payload) {
    return testkit::masked_frame(testkit::FIN | opcode, payload, 0);
}

inline std::string to_port(std::uint16_t port, std::string_view payload) {
    std::string prefixed{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    return client_frame(0x2, prefixed.append(payload));
}

inline std::string hello(std::uint16_t login_port) {
    return client_frame(0x1, R"({"v":1,"host":"127.0.0.1","login_port":)" + std::to_string(login_port) + "}");
}

inline const std::string UPGRADE_REQUEST = testkit::upgrade_request();

// Sends the upgrade request and reads the response head.
inline void upgrade(tcp::socket& client) {
    asio::write(client, asio::buffer(UPGRADE_REQUEST));
    asio::streambuf response;
    asio::read_until(client, response, "\r\n\r\n");
}

// Connects, upgrades and sends the hello for the bridge's game server:
// whether the reply says the client may relay.
inline bool start_relaying(tcp::socket& client, const tcp::endpoint& bridge, std::uint16_t port);

// The payload of the next server frame; empty if the stream ends first.
// With `opcode`, the frame's opcode lands there.
inline std::string read_frame(tcp::socket& client, std::uint8_t* opcode = nullptr) {
    error_code ec;
    std::array<std::uint8_t, 4> head{};
    asio::read(client, asio::buffer(head.data(), 2), ec);
    if (opcode) *opcode = head[0] & 0x0f;
    std::size_t size = head[1] & 0x7f;
    if (size == 126) {
        asio::read(client, asio::buffer(head.data() + 2, 2), ec);
        size = std::size_t{head[2]} << 8 | head[3];
    }
    std::string payload(size, '\0');
    asio::read(client, asio::buffer(payload), ec);
    return ec ? std::string() : payload;
}

inline bool start_relaying(tcp::socket& client, const tcp::endpoint& bridge, std::uint16_t port) {
    client.connect(bridge);
    upgrade(client);
    asio::write(client, asio::buffer(hello(port)));
    return read_frame(client).find(R"("ok":true)") != std::string::npos;
}

// Waits, a bounded while, until `holds(loop)` on the bridge's thread:
// `bridge` is either in-process bridge.
template <class Bridge, class Holds>
bool eventually_on(Bridge& bridge, Holds holds, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    do {
        if (bridge.on_worker(holds)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// The bridge's side. Its thread is stopped and joined however the test leaves.
class InProcessBridge {
public:
    // Host names go to `lookup`.
    // The accepted connection's transport goes through `wrap_transport` when there is one.
    using WrapTransport = std::function<std::unique_ptr<Transport>(std::unique_ptr<Transport>)>;
    // With `tls`, the connection speaks TLS first.
    explicit InProcessBridge(Cli cli = {}, HostLookup lookup = system_lookup, WrapTransport wrap_transport = {},
                             std::shared_ptr<const TlsServerContext> tls = {})
        : lookups_(std::move(lookup)), wrap_transport_(std::move(wrap_transport)), tls_(std::move(tls)) {
        auto config = Config::from_cli(std::move(cli));
        EXPECT_TRUE(config);
        loop().shared = {std::make_shared<const ConnectionPolicy>(config->connection), Resolver{&lookups_}};
        asio::co_spawn(context(), accept_one(), asio::detached);
        asio::co_spawn(context(), echo_datagrams(game_server_), asio::detached);
        thread_ = std::thread([this] { context().run(); });
    }
    ~InProcessBridge() {
        context().stop();
        thread_.join();
    }
    InProcessBridge(const InProcessBridge&) = delete;
    InProcessBridge& operator=(const InProcessBridge&) = delete;

    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    std::uint16_t game_server_port() const { return game_server_.local_endpoint().port(); }
    // The outcome the connection ended with, once it has.
    std::future<Result<void>> outcome() { return outcome_.get_future(); }

    // `look` applied to the connection on the bridge's thread (nullptr
    // before it is accepted and after it is gone), and to its worker's open
    // connections.
    template <class Look>
    auto on_bridge(Look look) {
        std::packaged_task<decltype(look(connection_, loop().connections))()> task(
            [&] { return look(connection_, loop().connections); });
        auto result = task.get_future();
        asio::post(context(), [&task] { task(); });
        return result.get();
    }

    // `look` applied to the worker's LoopData on the bridge's thread.
    template <class Look>
    auto on_worker(Look look) {
        return on_bridge([&](Connection*, OpenConnections&) { return look(loop()); });
    }

    template <class Holds>
    bool eventually(Holds holds) {
        return eventually_on(*this, holds);
    }

    // From now on the worker's clock moves only by advance().
    void hold_clock() {
        on_bridge([this](Connection*, OpenConnections&) { loop().clock.hold(); });
    }
    // Moves the held clock on by `by`, and sweeps as the worker's timer would then.
    void advance_clock(WorkerClock::duration by) {
        on_bridge([this, by](Connection*, OpenConnections& open) {
            loop().clock.advance(by);
            open.sweep();
        });
    }

private:
    asio::io_context& context() { return worker_.context(); }
    LoopData& loop() { return worker_.data(); }

    Awaitable<void> accept_one() {
        auto [ec, socket] = co_await acceptor_.async_accept(context(), use_tuple);
        if (ec) {
            outcome_.set_value(to_error(ec));
            co_return;
        }
        error_code ignored;
        const auto peer = socket.remote_endpoint(ignored);
        std::unique_ptr<Transport> transport = std::make_unique<SocketTransport>(std::move(socket));
        if (wrap_transport_) transport = wrap_transport_(std::move(transport));
        owned_ = std::make_unique<Connection>(std::move(transport), peer, loop(), tls_);
        connection_ = owned_.get();
        connection_->start([this](Result<void> outcome) {
            // Destroyed after this returns: the connection is still running its callback.
            asio::post(context(), [this, outcome = std::move(outcome)]() mutable {
                owned_.reset();
                connection_ = nullptr;
                outcome_.set_value(std::move(outcome));
            });
        });
    }

    WorkerContext worker_;
    HostLookups lookups_;
    tcp::acceptor acceptor_{context(), {asio::ip::address_v4::loopback(), 0}};
    UdpSocket game_server_{context(), {asio::ip::address_v4::loopback(), 0}};
    std::promise<Result<void>> outcome_;
    WrapTransport wrap_transport_;
    std::shared_ptr<const TlsServerContext> tls_;
    std::unique_ptr<Connection> owned_;
    Connection* connection_ = nullptr;  // touched on the bridge's thread only
    std::thread thread_;
};

}  // namespace qm
