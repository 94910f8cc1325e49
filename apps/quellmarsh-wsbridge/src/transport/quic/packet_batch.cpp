#include "transport/quic/packet_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103  // Linux 4.18's, older C libraries lack the name
#endif

namespace qm::quic {

namespace {

// A GSO message stays within one UDP datagram's size, and the kernel takes
// at most 64 segments.
constexpr std::size_t GSO_BYTES = 65'000;
constexpr std::size_t GSO_SEGMENTS = 64;

}  // namespace

void PacketBatch::commit(int fd, const sockaddr* to, socklen_t to_length, std::size_t length) {
    Packet& packet = packets_[count_];
    packet.offset = used_;
    packet.length = length;
    packet.fd = fd;
    packet.to_length = to_length;
    std::memcpy(&packet.to, to, to_length);
    used_ += length;
    ++count_;
    if (full()) send();
}

bool PacketBatch::same_peer(const Packet& a, const Packet& b) const {
    return a.fd == b.fd && a.to_length == b.to_length && std::memcmp(&a.to, &b.to, a.to_length) == 0;
}

void PacketBatch::send() {
    std::size_t message_count = 0;
    for (std::size_t first = 0; first < count_;) {
        // A run for one peer in which every packet but the last is as long
        // as the first: the kernel's segments.
        const Packet& head = packets_[first];
        std::size_t end = first + 1;
        std::size_t bytes = head.length;
        while (gso_ && end < count_ && end - first < GSO_SEGMENTS && same_peer(head, packets_[end]) &&
               packets_[end - 1].length == head.length && packets_[end].length <= head.length &&
               bytes + packets_[end].length <= GSO_BYTES) {
            bytes += packets_[end].length;
            ++end;
        }
        mmsghdr& message = messages_[message_count];
        message = {};
        vectors_[message_count] = {bytes_.data() + head.offset, bytes};
        message.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&head.to);
        message.msg_hdr.msg_namelen = head.to_length;
        message.msg_hdr.msg_iov = &vectors_[message_count];
        message.msg_hdr.msg_iovlen = 1;
        if (end - first > 1) {
            auto& control = controls_[message_count].bytes;
            message.msg_hdr.msg_control = control.data();
            message.msg_hdr.msg_controllen = control.size();
            cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
            header->cmsg_level = SOL_UDP;
            header->cmsg_type = UDP_SEGMENT;
            header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            const auto segment = static_cast<std::uint16_t>(head.length);
            std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
        }
        message_fd_[message_count] = head.fd;
        ++message_count;
        first = end;
    }

    for (std::size_t first = 0; first < message_count;) {
        // One call per run of messages out of the same socket (a client
        // that is moving has two).
        std::size_t end = first;
        while (end < message_count && message_fd_[end] == message_fd_[first]) ++end;
        for (std::size_t done = first; done < end;) {
            const int sent = ::sendmmsg(message_fd_[first], &messages_[done], static_cast<unsigned>(end - done), 0);
            if (sent < 0) {
                if (errno == EINTR) continue;
                // This message is refused; the ones after it may still go. A
                // device without segmentation offload says EIO to GSO.
                if (errno == EIO && messages_[done].msg_hdr.msg_controllen != 0) gso_ = false;
                ++refused_;
                ++done;
                continue;
            }
            done += static_cast<std::size_t>(sent);
        }
        first = end;
    }
    count_ = 0;
    used_ = 0;
}

}  // namespace qm::quic
