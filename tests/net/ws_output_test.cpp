// The write side towards a client, over a real loopback TCP pair: what the
// client finally reads, whether the socket took the frames at once or they
// waited behind a full stream.
#include "websocket/ws_frame.hpp"
#include "websocket/output.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <thread>

namespace qm {
namespace {

// A connected pair: the bridge's side, non-blocking as the bridge runs it,
// and a plain blocking client.
struct LoopbackPair {
    asio::io_context context;
    tcp::acceptor acceptor{context, {asio::ip::address_v4::loopback(), 0}};
    tcp::socket client{context};
    TcpSocket bridge{context};

    LoopbackPair() {
        client.connect(acceptor.local_endpoint());
        acceptor.accept(bridge);
        bridge.non_blocking(true);
    }

    // Everything the client reads up to the end of the stream.
    std::string client_reads_to_end() {
        std::string bytes;
        std::array<char, 65536> buffer;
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

TEST(WsOutput, NothingFollowsACloseWhetherWrittenAtOnceOrDrainedLater) {
    const std::string close_1001("\x03\xe9", 2);
    for (const bool full_stream : {false, true}) {
        SCOPED_TRACE(full_stream ? "stream full" : "stream with room");
        LoopbackPair pair;
        WsOutput output(pair.bridge);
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
            pollfd writable{pair.bridge.native_handle(), POLLOUT, 0};
            ::poll(&writable, 1, 1000);
            flushed = output.flush();
        }
        EXPECT_FALSE(flushed) << flushed.message();
        close_now(pair.bridge);
        reader.join();
        EXPECT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected) << "the stream differs from the frames written before the close";
    }
}

}  // namespace
}  // namespace qm
