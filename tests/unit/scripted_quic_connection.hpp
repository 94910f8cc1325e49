#pragma once

#include "transport/quic/quic_connection.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::test {

// A quic::Connection that keeps what the layer above does to it, for
// tests that drive that layer by hand: streams as written, resets,
// datagrams, the close. Our unidirectional streams are 3, 7, 11, …
class ScriptedQuicConnection final : public quic::Connection {
public:
    struct Stream {
        std::vector<std::uint8_t> bytes;
        bool fin = false;
        std::optional<std::uint64_t> reset;  // our reset's (or STOP_SENDING's) code
    };
    struct Close {
        std::uint64_t code;
        std::string reason;
    };

    std::map<quic::StreamId, Stream> streams;
    std::vector<std::vector<std::uint8_t>> datagrams;
    std::optional<Close> closed;
    int pings = 0;

    // What the test sets: the datagram limit, the answer to datagrams, the
    // bound of unacknowledged stream bytes, the number of our uni streams.
    std::size_t datagram_limit = 1200;
    quic::DatagramSent datagram_answer = quic::DatagramSent::sent;
    std::size_t stream_bound = 1 << 20;
    int uni_streams_allowed = 16;
    SocketAddress address = *SocketAddress::parse("127.0.0.1:40000");

    void set_events(quic::ConnectionEvents&) override {}
    const SocketAddress& peer() const override { return address; }

    Result<quic::StreamId> open_uni_stream() override {
        if (uni_streams_allowed == 0) return Error("no unidirectional stream left");
        --uni_streams_allowed;
        const quic::StreamId id = next_uni_;
        next_uni_ += 4;
        streams[id];
        return id;
    }
    Result<void> write_stream(quic::StreamId id, std::span<const std::uint8_t> data, bool fin) override {
        if (closed) return Error("connection closed");
        if (unacknowledged_ + data.size() > stream_bound) return Error("stream data over its bound");
        auto& stream = streams[id];
        if (stream.fin) return Error("write after fin");
        stream.bytes.insert(stream.bytes.end(), data.begin(), data.end());
        stream.fin = fin;
        unacknowledged_ += data.size();
        return {};
    }
    std::size_t unacknowledged_stream_bytes() const override { return unacknowledged_; }
    // The peer acknowledged everything written so far.
    void acknowledge_all() { unacknowledged_ = 0; }
    void reset_stream(quic::StreamId id, std::uint64_t app_error) override { streams[id].reset = app_error; }
    quic::DatagramSent send_datagram(std::span<const std::span<const std::uint8_t>> parts) override {
        std::vector<std::uint8_t> whole;
        for (auto part : parts) whole.insert(whole.end(), part.begin(), part.end());
        if (whole.size() > datagram_limit) return quic::DatagramSent::too_big;
        if (datagram_answer == quic::DatagramSent::sent) datagrams.push_back(std::move(whole));
        return datagram_answer;
    }
    std::size_t max_datagram_payload() const override { return datagram_limit; }
    void ping() override { ++pings; }
    void close(std::uint64_t app_error, std::string_view reason) override {
        if (!closed) closed = Close{app_error, std::string(reason)};
    }
    void flush() override {}

private:
    quic::StreamId next_uni_ = 3;
    std::size_t unacknowledged_ = 0;
};

}  // namespace qm::test
