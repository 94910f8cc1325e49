#pragma once

#include "base/net.hpp"
#include "protocol/frame.hpp"
#include "websocket/ws_frame.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <memory>
#include <vector>

namespace qm {

// Buffers of one kind for one worker thread. A connection borrows one only
// while it works through what it has just read, so a connection at rest
// holds none; a few stay cached for the next borrower. One thread only.
template <class Buffer>
class BufferPool {
public:
    class Lease {
    public:
        Lease() = default;
        Lease(BufferPool* pool, std::unique_ptr<Buffer> buffer) : pool_(pool), buffer_(std::move(buffer)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&& other) noexcept {
            give_back();
            pool_ = other.pool_;
            buffer_ = std::move(other.buffer_);
            return *this;
        }
        ~Lease() { give_back(); }

        Buffer& operator*() const { return *buffer_; }
        Buffer* operator->() const { return buffer_.get(); }
        explicit operator bool() const { return buffer_ != nullptr; }

    private:
        void give_back() {
            if (buffer_) pool_->give_back(std::move(buffer_));
        }
        BufferPool* pool_ = nullptr;
        std::unique_ptr<Buffer> buffer_;
    };

    BufferPool() { free_.reserve(MAX_CACHED); }

    Lease acquire() {
        ++lent_;
        if (free_.empty()) return Lease(this, std::make_unique_for_overwrite<Buffer>());
        auto buffer = std::move(free_.back());
        free_.pop_back();
        return Lease(this, std::move(buffer));
    }

    // The cached buffers go back to the allocator; leases out now still come back.
    void release_cached() { free_.clear(); }
    std::size_t cached() const { return free_.size(); }
    // Leases out now: none once every connection of the worker is at rest.
    std::size_t lent() const { return lent_; }

private:
    static constexpr std::size_t MAX_CACHED = 4;
    void give_back(std::unique_ptr<Buffer> buffer) {
        --lent_;
        if (free_.size() < MAX_CACHED) free_.push_back(std::move(buffer));
    }
    std::vector<std::unique_ptr<Buffer>> free_;
    std::size_t lent_ = 0;
};

// Datagrams on their way out in one sendmmsg, pointing into the bytes they
// were decoded from.
inline constexpr std::size_t SEND_BATCH = 64;
struct SendBatch {
    std::array<mmsghdr, SEND_BATCH> headers;
    std::array<iovec, SEND_BATCH> payloads;
    std::array<udp::endpoint, SEND_BATCH> destinations;
    std::size_t size = 0;
};

// What one read from a client's TCP stream lands in, and the datagrams it yields.
struct TcpInput {
    std::array<std::uint8_t, 64 * 1024> bytes;
    SendBatch batch;
};

// Datagrams taken in one recvmmsg. Each lands behind room for its frame's
// header and port, so it becomes a frame where it lies.
inline constexpr std::size_t RECEIVE_BATCH = 32;
// The client side's own header goes in front of the port: its room.
inline constexpr std::size_t FRAME_HEADER_ROOM = 4;
inline constexpr std::size_t FRAME_ROOM = FRAME_HEADER_ROOM + PORT_PREFIX_BYTES;
static_assert(ws::header_size(MAX_FRAME_BYTES) <= FRAME_HEADER_ROOM, "a 4-byte header covers every frame we send");
struct UdpInput {
    std::array<std::array<std::uint8_t, FRAME_ROOM + MAX_FRAME_BYTES>, RECEIVE_BATCH> slots;
    std::array<mmsghdr, RECEIVE_BATCH> headers;
    std::array<iovec, RECEIVE_BATCH> payloads;
    std::array<sockaddr_storage, RECEIVE_BATCH> sources;
    // Frames (port first) in order, FRAME_HEADER_ROOM bytes into their
    // slots; then the same with the client side's header, as written.
    std::array<std::span<std::uint8_t>, RECEIVE_BATCH> framed;
    std::array<asio::const_buffer, RECEIVE_BATCH> frames;
    // The slot each frame lies in.
    std::array<std::uint8_t, RECEIVE_BATCH> frame_slots;
    static_assert(RECEIVE_BATCH <= 256, "a slot's index fits in a byte");

    // Offering MAX_FRAME_BYTES, not MAX_PACKET_BYTES, lets an oversized datagram show.
    UdpInput() {
        for (std::size_t i = 0; i < RECEIVE_BATCH; ++i) {
            payloads[i] = {slots[i].data() + FRAME_ROOM, MAX_FRAME_BYTES};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &payloads[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_name = &sources[i];
        }
    }

    // recvmmsg shrinks each address length to the source's; give back the room.
    void prepare() {
        for (auto& header : headers) header.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
};

// The receive buffers of one worker, which its LoopData holds.
struct WorkerBuffers {
    BufferPool<TcpInput> tcp;
    BufferPool<UdpInput> udp;

    // For a worker that has gone quiet: the next reader allocates afresh.
    void release_cached() {
        tcp.release_cached();
        udp.release_cached();
    }
};

}  // namespace qm
