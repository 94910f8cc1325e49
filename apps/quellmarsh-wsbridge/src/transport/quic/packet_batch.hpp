#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qm::quic {

// The largest UDP payload this side sends or takes in: above any Ethernet
// path, and what our transport parameters announce.
inline constexpr std::size_t MAX_UDP_PAYLOAD = 1500;

// Packets written during one event, sent together at its end with
// sendmmsg: one system call for all of them. QUIC writes each packet
// straight into its slot, so nothing is copied on the way out.
class PacketBatch {
public:
    static constexpr std::size_t SLOTS = 32;

    // Room for the next packet; full() first.
    std::span<std::uint8_t> room() { return slots_[count_].bytes; }
    bool full() const { return count_ == SLOTS; }
    // The packet in room() is `length` bytes for `to`, out of socket `fd`.
    // Sends the batch once it is full.
    void commit(int fd, const sockaddr* to, socklen_t to_length, std::size_t length);
    // Sends what is queued. Packets the kernel will not take now are lost,
    // as they would be on the wire: QUIC recovers them.
    void send();
    // Packets that sendmmsg refused since start (the socket's buffer full, an unreachable peer).
    std::uint64_t refused() const { return refused_; }

private:
    struct Slot {
        std::array<std::uint8_t, MAX_UDP_PAYLOAD> bytes;
        sockaddr_storage to;
        socklen_t to_length;
        int fd;
    };
    std::array<Slot, SLOTS> slots_;
    std::array<mmsghdr, SLOTS> headers_;
    std::array<iovec, SLOTS> vectors_;
    std::size_t count_ = 0;
    std::uint64_t refused_ = 0;
};

}  // namespace qm::quic
