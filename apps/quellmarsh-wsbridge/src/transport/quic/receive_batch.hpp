#pragma once

#include "transport/quic/packet_batch.hpp"

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qm::quic {

// What one recvmmsg takes in: up to SLOTS datagrams and their senders, in
// slots that every round reuses. A slot holds one byte more than the largest
// UDP payload QUIC sends, so that a datagram too big for it shows as cut.
class ReceiveBatch {
public:
    static constexpr std::size_t SLOTS = 16;

    ReceiveBatch() {
        for (std::size_t i = 0; i < SLOTS; ++i) vectors_[i] = {bytes_[i].data(), bytes_[i].size()};
    }
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    // The datagrams waiting on `fd`, never waiting for one: how many (0 when
    // none came or the call failed).
    std::size_t receive(int fd) {
        for (std::size_t i = 0; i < SLOTS; ++i) {
            headers_[i] = {};
            headers_[i].msg_hdr.msg_name = &from_[i];
            headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            headers_[i].msg_hdr.msg_iov = &vectors_[i];
            headers_[i].msg_hdr.msg_iovlen = 1;
        }
        const int count = ::recvmmsg(fd, headers_.data(), SLOTS, MSG_DONTWAIT, nullptr);
        return count > 0 ? static_cast<std::size_t>(count) : 0;
    }
    // Whether slot i holds a datagram whole (not cut, not empty).
    bool whole(std::size_t i) const {
        return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) == 0 && headers_[i].msg_len > 0;
    }
    std::span<const std::uint8_t> bytes(std::size_t i) const { return {bytes_[i].data(), headers_[i].msg_len}; }
    const sockaddr_storage& from(std::size_t i) const { return from_[i]; }
    socklen_t from_length(std::size_t i) const { return headers_[i].msg_hdr.msg_namelen; }

private:
    std::array<std::array<std::uint8_t, MAX_UDP_PAYLOAD + 1>, SLOTS> bytes_;
    std::array<sockaddr_storage, SLOTS> from_;
    std::array<iovec, SLOTS> vectors_;
    std::array<mmsghdr, SLOTS> headers_;
};

}  // namespace qm::quic
