// How the QUIC endpoint sends the packets of one event: PacketBatch (one
// sendmmsg, in which a run of packets to one peer is one UDP GSO message the
// kernel cuts up) against a plain sendmmsg of one message per packet. Each
// round sends `range(0)` packets of 1252 bytes (a full QUIC packet on an
// Ethernet path) to one loopback receiver and drains it, so both ways pay
// the same receive.
#include "transport/quic/packet_batch.hpp"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t PACKET = 1252;

struct Pair {
    int sender = -1, receiver = -1;
    sockaddr_in to{};

    Pair() {
        receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
        sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int buffer = 8 << 20;
        ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(receiver, reinterpret_cast<sockaddr*>(&to), sizeof to);
        socklen_t length = sizeof to;
        ::getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &length);
    }
    ~Pair() {
        ::close(sender);
        ::close(receiver);
    }
    // Takes what arrived: `expected` packets, or fewer if the kernel dropped some.
    std::size_t drain(std::size_t expected) {
        static std::array<std::array<std::uint8_t, 2048>, 64> slots;
        std::array<iovec, 64> vectors;
        std::array<mmsghdr, 64> headers{};
        std::size_t got = 0;
        while (got < expected) {
            const std::size_t want = std::min<std::size_t>(expected - got, slots.size());
            for (std::size_t i = 0; i < want; ++i) {
                vectors[i] = {slots[i].data(), slots[i].size()};
                headers[i] = {};
                headers[i].msg_hdr.msg_iov = &vectors[i];
                headers[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(receiver, headers.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }
};

// What the endpoint does.
void BM_PacketBatch(benchmark::State& state) {
    Pair pair;
    const auto count = static_cast<std::size_t>(state.range(0));
    qm::quic::PacketBatch batch;
    std::size_t lost = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) {
            std::memset(batch.room().data(), static_cast<int>(i), PACKET);
            batch.commit(pair.sender, reinterpret_cast<const sockaddr*>(&pair.to), sizeof pair.to, PACKET);
        }
        batch.send();
        lost += count - pair.drain(count);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.counters["lost"] = static_cast<double>(lost);
}

// The plain way.
void BM_PlainSendmmsg(benchmark::State& state) {
    Pair pair;
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::array<std::uint8_t, PACKET>> packets(count);
    std::vector<iovec> vectors(count);
    std::vector<mmsghdr> headers(count);
    std::size_t lost = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) {
            std::memset(packets[i].data(), static_cast<int>(i), PACKET);
            vectors[i] = {packets[i].data(), PACKET};
            headers[i] = {};
            headers[i].msg_hdr.msg_name = &pair.to;
            headers[i].msg_hdr.msg_namelen = sizeof pair.to;
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        for (std::size_t done = 0; done < count;) {
            const int n = ::sendmmsg(pair.sender, headers.data() + done, static_cast<unsigned>(count - done), 0);
            if (n <= 0) {
                state.SkipWithError("sendmmsg failed");
                return;
            }
            done += static_cast<std::size_t>(n);
        }
        lost += count - pair.drain(count);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
    state.counters["lost"] = static_cast<double>(lost);
}

}  // namespace

// 1: a relayed datagram (one event, one packet); 4 and 32: a burst to one peer.
BENCHMARK(BM_PlainSendmmsg)->Arg(1)->Arg(4)->Arg(32);
BENCHMARK(BM_PacketBatch)->Arg(1)->Arg(4)->Arg(32);
BENCHMARK_MAIN();
