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

// Packets written during one event, sent together at its end in one
// sendmmsg. QUIC writes each packet straight into the batch's buffer, one
// after the other, so nothing is copied on the way out, and a run of
// packets to one peer (a flight of stream data) goes as one UDP GSO message
// that the kernel cuts up: bench/quic_send_bench.cpp measures both.
class PacketBatch {
public:
    static constexpr std::size_t SLOTS = 64;

    // Room for the next packet; full() first.
    std::span<std::uint8_t> room() { return {bytes_.data() + used_, MAX_UDP_PAYLOAD}; }
    bool full() const { return count_ == SLOTS; }
    // The packet in room() is `length` bytes for `to`, out of socket `fd`.
    // Sends the batch once it is full.
    void commit(int fd, const sockaddr* to, socklen_t to_length, std::size_t length);
    // Sends what is queued. Packets the kernel will not take now are lost,
    // as they would be on the wire: QUIC recovers them.
    void send();
    // Messages sendmmsg refused since start (the socket's buffer full, an
    // unreachable peer).
    std::uint64_t refused() const { return refused_; }

private:
    struct Packet {
        std::size_t offset;
        std::size_t length;
        int fd;
        socklen_t to_length;
        sockaddr_storage to;
    };
    bool same_peer(const Packet& a, const Packet& b) const;

    std::array<std::uint8_t, SLOTS * MAX_UDP_PAYLOAD> bytes_;
    std::array<Packet, SLOTS> packets_;
    std::size_t count_ = 0;
    std::size_t used_ = 0;
    // Messages of one send: a packet alone, or a GSO run of them.
    std::array<mmsghdr, SLOTS> messages_;
    std::array<iovec, SLOTS> vectors_;
    std::array<int, SLOTS> message_fd_;
    struct alignas(cmsghdr) Control {
        std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
    };
    std::array<Control, SLOTS> controls_;
    bool gso_ = true;  // off for good once the kernel refuses it
    std::uint64_t refused_ = 0;
};

}  // namespace qm::quic
