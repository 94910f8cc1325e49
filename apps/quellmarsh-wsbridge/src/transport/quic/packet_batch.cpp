#include "transport/quic/packet_batch.hpp"

#include <cerrno>
#include <cstring>

namespace qm::quic {

void PacketBatch::commit(int fd, const sockaddr* to, socklen_t to_length, std::size_t length) {
    Slot& slot = slots_[count_];
    std::memcpy(&slot.to, to, to_length);
    slot.to_length = to_length;
    slot.fd = fd;
    vectors_[count_] = {slot.bytes.data(), length};
    ++count_;
    if (full()) send();
}

void PacketBatch::send() {
    std::size_t first = 0;
    while (first < count_) {
        // One call per run of packets out of the same socket (a client that
        // is moving has two).
        std::size_t end = first;
        while (end < count_ && slots_[end].fd == slots_[first].fd) {
            mmsghdr& header = headers_[end];
            header = {};
            header.msg_hdr.msg_name = &slots_[end].to;
            header.msg_hdr.msg_namelen = slots_[end].to_length;
            header.msg_hdr.msg_iov = &vectors_[end];
            header.msg_hdr.msg_iovlen = 1;
            ++end;
        }
        std::size_t done = first;
        while (done < end) {
            const int sent = ::sendmmsg(slots_[first].fd, &headers_[done], static_cast<unsigned>(end - done), 0);
            if (sent < 0) {
                if (errno == EINTR) continue;
                // This packet is refused (full buffer, an ICMP error reported
                // back); the ones after it may still go.
                ++refused_;
                ++done;
                continue;
            }
            done += static_cast<std::size_t>(sent);
        }
        first = end;
    }
    count_ = 0;
}

}  // namespace qm::quic
