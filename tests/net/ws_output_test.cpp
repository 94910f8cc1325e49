// The write side towards a client, over a real loopback TCP pair, plain and
// through TLS: what the client finally reads, whether the socket took the
// frames at once or they waited behind a full stream.
#include "websocket/ws_frame.hpp"
#include "websocket/output.hpp"
#include "transport/socket_transport.hpp"
#include "transport/tls_context.hpp"
#include "transport/tls_session.hpp"
#include "test_certificate.hpp"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

// A connected pair: the bridge's side, non-blocking as the bridge runs it,
// and a plain blocking client; over TLS when asked, the bridge's side
// through its session and the client through the library's own.
struct LoopbackPair {
    asio::io_context context;
    tcp::acceptor acceptor{context, {asio::ip::address_v4::loopback(), 0}};
    tcp::socket client{context};
    TcpSocket bridge{context};
    std::shared_ptr<const TlsServerContext> server_tls;
    TlsWriteScratch scratch;
    std::unique_ptr<TlsSession> session;
    // The bridge's side as the output writes to it, once set up.
    std::unique_ptr<SocketTransport> transport;
    int bridge_fd = -1;
    SSL_CTX* client_context = nullptr;
    SSL* client_tls = nullptr;

    explicit LoopbackPair(bool tls = false) {
        client.connect(acceptor.local_endpoint());
        acceptor.accept(bridge);
        bridge.non_blocking(true);
        bridge_fd = bridge.native_handle();
        if (tls) secure();
        transport = std::make_unique<SocketTransport>(std::move(bridge), std::move(session));
    }
    ~LoopbackPair() {
        if (client_tls != nullptr) SSL_free(client_tls);
        if (client_context != nullptr) SSL_CTX_free(client_context);
    }

    void secure() {
        const auto& certificate = deploy::shared_test_certificate();
        auto loaded = TlsServerContext::load({certificate.fullchain, certificate.privkey});
        ASSERT_TRUE(loaded) << loaded.error().one_line();
        server_tls = *loaded;
        session = TlsSession::start(server_tls->native(), bridge, scratch);
        ASSERT_TRUE(session);
        client_context = SSL_CTX_new(TLS_client_method());
        client_tls = SSL_new(client_context);
        SSL_set_fd(client_tls, client.native_handle());
        bool connected = false;
        std::thread handshake([&] { connected = SSL_connect(client_tls) == 1; });
        error_code ec = asio::error::would_block;
        for (int round = 0; ec == asio::error::would_block && round < 1000; ++round) {
            pollfd ready{bridge.native_handle(), static_cast<short>(session->wants_write() ? POLLOUT : POLLIN), 0};
            ::poll(&ready, 1, 100);
            ec = session->handshake();
        }
        handshake.join();
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(connected);
    }

    // Everything the client reads up to the end of the stream (over TLS:
    // to the close_notify).
    std::string client_reads_to_end() {
        std::string bytes;
        std::array<char, 65536> buffer;
        if (client_tls != nullptr) {
            int n;
            while ((n = SSL_read(client_tls, buffer.data(), buffer.size())) > 0)
                bytes.append(buffer.data(), static_cast<std::size_t>(n));
            EXPECT_EQ(SSL_get_error(client_tls, n), SSL_ERROR_ZERO_RETURN) << "no close_notify";
            return bytes;
        }
        error_code ec;
        while (!ec) {
            const auto n = client.read_some(asio::buffer(buffer), ec);
            bytes.append(buffer.data(), n);
        }
        EXPECT_EQ(ec, asio::error::eof);
        return bytes;
    }
};

std::string frame(std::uint8_t opcode, const std::string& payload) {
    const ws::FrameHeader header(opcode, payload.size());
    return std::string(header.view().begin(), header.view().end()) + payload;
}

// Over TLS a write the socket took only part of leaves a record the library
// holds: the retry must send it once, and the rest behind it in order.
TEST(WsOutput, NothingFollowsACloseWhetherWrittenAtOnceOrDrainedLater) {
    const std::string close_1001("\x03\xe9", 2);
    for (const bool tls : {false, true})
    for (const bool full_stream : {false, true}) {
        SCOPED_TRACE(full_stream ? "stream full" : "stream with room");
        SCOPED_TRACE(tls ? "wss" : "ws");
        LoopbackPair pair(tls);
        if (HasFatalFailure()) return;
        WsOutput output(*pair.transport);
        std::string expected;
        if (full_stream) {
            // Until the socket takes no more, so that what follows waits in the output.
            const std::string bulk(60000, 'x');
            while (!output.pending()) {
                ASSERT_FALSE(output.write_frame(ws::opcode::binary, bulk));
                expected += frame(ws::opcode::binary, bulk);
            }
        }
        ASSERT_FALSE(output.write_frame(ws::opcode::text, "a"));
        ASSERT_FALSE(output.write_frame(ws::opcode::close, close_1001));
        ASSERT_FALSE(output.write_frame(ws::opcode::binary, "late"));
        ASSERT_FALSE(output.write_frame(ws::opcode::pong, "late"));
        expected += frame(ws::opcode::text, "a") + frame(ws::opcode::close, close_1001);

        // The client reads while the output drains on this thread.
        std::string received;
        std::thread reader([&] { received = pair.client_reads_to_end(); });
        error_code flushed;
        for (int round = 0; output.pending() && !flushed && round < 100000; ++round) {
            pollfd writable{pair.bridge_fd, POLLOUT, 0};
            ::poll(&writable, 1, 1000);
            flushed = output.flush();
        }
        EXPECT_FALSE(flushed) << flushed.message();
        pair.transport->close_now();
        reader.join();
        EXPECT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected) << "the stream differs from the frames written before the close";
    }
}

// What is ready goes out together: a gather of frames is one record, not
// one record a frame.
TEST(WsOutput, AGatherOfFramesGoesOutAsOneTlsRecord) {
    LoopbackPair pair(true);
    if (HasFatalFailure()) return;
    WsOutput output(*pair.transport);
    // A first frame read by the client, so that the library's tickets after
    // the handshake are out of the way.
    ASSERT_FALSE(output.write_frame(ws::opcode::binary, "first"));
    std::array<char, 64> first;
    ASSERT_EQ(SSL_read(pair.client_tls, first.data(), first.size()), static_cast<int>(frame(ws::opcode::binary, "first").size()));

    constexpr int FRAMES = 20;
    std::vector<std::string> frames;
    std::vector<asio::const_buffer> gather;
    for (int i = 0; i < FRAMES; ++i) frames.push_back(frame(ws::opcode::binary, std::string(60, static_cast<char>('a' + i))));
    for (const auto& f : frames) gather.push_back(asio::buffer(f));
    ASSERT_FALSE(output.write(gather));
    ASSERT_FALSE(output.pending());

    // The records as they are on the wire: a five-byte header each.
    std::string wire;
    std::array<char, 65536> buffer;
    pollfd readable{pair.client.native_handle(), POLLIN, 0};
    while (::poll(&readable, 1, 200) == 1) {
        const auto n = ::recv(pair.client.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        wire.append(buffer.data(), static_cast<std::size_t>(n));
    }
    int records = 0;
    for (std::size_t at = 0; at + 5 <= wire.size(); ++records)
        at += 5 + (static_cast<std::size_t>(static_cast<unsigned char>(wire[at + 3])) << 8 |
                   static_cast<unsigned char>(wire[at + 4]));
    EXPECT_EQ(records, 1) << wire.size() << " bytes on the wire";
}

}  // namespace
}  // namespace qm
