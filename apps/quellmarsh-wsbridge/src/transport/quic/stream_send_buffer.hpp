#pragma once

#include "base/error.hpp"
#include "transport/quic/quic_connection.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qm::quic {

// The stream bytes one connection has queued and QUIC has not yet had
// acknowledged, bounded over all its streams. QUIC may send a stream's
// bytes again until they are acknowledged, so they stay here until then.
// Acknowledgements come in order from the stream's start, so each stream
// only ever drops bytes from its front.
class StreamSendBuffer {
public:
    static constexpr std::size_t DEFAULT_BOUND = 256 * 1024;

    explicit StreamSendBuffer(std::size_t bound = DEFAULT_BOUND) : bound_(bound) {}

    // Queues `data` (and our side's end) on `id`; refused whole, nothing
    // queued, when it would take the unacknowledged bytes over the bound or
    // when our side of the stream has already ended.
    Result<void> append(StreamId id, std::span<const std::uint8_t> data, bool fin);

    struct Pending {
        StreamId id = -1;
        std::span<const std::uint8_t> bytes;  // not yet sent once
        bool fin = false;                     // our end is due with them (or alone)
    };
    // A stream with something never sent, other than `skip` (those QUIC
    // refused this round, as flow control holds them back), or id -1.
    Pending next(std::span<const StreamId> skip) const;
    // QUIC took `count` of the pending bytes (and the end, once all are taken).
    void sent(StreamId id, std::size_t count, bool fin_taken);
    // Bytes [offset, offset + length) of `id` are acknowledged.
    void acknowledged(StreamId id, std::uint64_t offset, std::uint64_t length);
    // The stream is over (closed or reset): what it kept goes.
    void forget(StreamId id);

    std::size_t unacknowledged() const { return total_; }

private:
    struct Stream {
        StreamId id;
        std::vector<std::uint8_t> bytes;  // from `acked` on; bytes[0..head) already acknowledged
        std::size_t head = 0;
        std::size_t unsent = 0;  // index into bytes of the first byte never sent
        std::uint64_t acked = 0; // stream offset of bytes[head]
        bool fin = false;
        bool fin_sent = false;
    };
    Stream* find(StreamId id);
    const Stream* find(StreamId id) const;

    std::size_t bound_;
    std::size_t total_ = 0;
    // Few streams at once (control streams, the hello, large frames): a
    // short vector beats a map.
    std::vector<Stream> streams_;
};

}  // namespace qm::quic
