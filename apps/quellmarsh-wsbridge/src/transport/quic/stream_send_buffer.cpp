/*
 * Keeps each stream's bytes from the moment they are queued until they are acknowledged. Bytes
 * enter at the back through append, next offers what was never sent, sent moves the unsent mark
 * on, and acknowledged drops the front. total_ counts the unacknowledged bytes of all streams
 * together, so every path that adds or drops bytes must adjust it.
 */
#include "transport/quic/stream_send_buffer.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace qm::quic {

StreamSendBuffer::Stream* StreamSendBuffer::find(StreamId id) {
    auto it = std::find_if(streams_.begin(), streams_.end(), [id](const Stream& s) { return s.id == id; });
    return it == streams_.end() ? nullptr : &*it;
}

const StreamSendBuffer::Stream* StreamSendBuffer::find(StreamId id) const {
    return const_cast<StreamSendBuffer*>(this)->find(id);
}

Result<void> StreamSendBuffer::append(StreamId id, std::span<const std::uint8_t> data, bool fin) {
    if (total_ + data.size() > bound_) {
        return Error(fmt::format("stream {}: {} more bytes would take the unacknowledged stream data over {} bytes",
                                 id, data.size(), bound_));
    }
    Stream* stream = find(id);
    if (stream == nullptr) {
        stream = &streams_.emplace_back();
        stream->id = id;
    }
    // A stream just created has fin false, so this refuses only an existing one and leaves no
    // empty entry behind.
    if (stream->fin) return Error(fmt::format("stream {}: our side has already ended", id));
    stream->bytes.insert(stream->bytes.end(), data.begin(), data.end());
    stream->fin = fin;
    total_ += data.size();
    return {};
}

StreamSendBuffer::Pending StreamSendBuffer::next(std::span<const StreamId> skip) const {
    for (const Stream& s : streams_) {
        if (std::find(skip.begin(), skip.end(), s.id) != skip.end()) continue;
        const bool unsent_bytes = s.unsent < s.bytes.size();
        // An end with no bytes left is still offered, as an empty span with fin set.
        if (unsent_bytes || (s.fin && !s.fin_sent)) {
            return {s.id, std::span(s.bytes).subspan(s.unsent), s.fin};
        }
    }
    return {};
}

void StreamSendBuffer::sent(StreamId id, std::size_t count, bool fin_taken) {
    Stream* stream = find(id);
    if (stream == nullptr) return;
    stream->unsent = std::min(stream->unsent + count, stream->bytes.size());
    // With 10 bytes pending and 6 taken, the end stays due even if fin_taken is set.
    if (fin_taken && stream->unsent == stream->bytes.size()) stream->fin_sent = true;
}

void StreamSendBuffer::acknowledged(StreamId id, std::uint64_t offset, std::uint64_t length) {
    Stream* stream = find(id);
    if (stream == nullptr) return;
    const std::uint64_t end = offset + length;
    if (end <= stream->acked) return;
    // Only the part past acked counts, so an overlap is not dropped twice: with acked at 100,
    // offset 90 and length 20 drop 10 bytes.
    const auto dropped = static_cast<std::size_t>(
        std::min<std::uint64_t>(end - stream->acked, stream->bytes.size() - stream->head));
    stream->head += dropped;
    stream->acked += dropped;
    total_ -= dropped;
    // Moved down only once the acknowledged front is the larger part, so
    // each byte moves at most once on average.
    if (stream->head * 2 >= stream->bytes.size()) {
        stream->bytes.erase(stream->bytes.begin(), stream->bytes.begin() + static_cast<std::ptrdiff_t>(stream->head));
        stream->unsent -= stream->head;
        stream->head = 0;
    }
    // Must come last, as forget erases the entry that stream points to.
    if (stream->fin_sent && stream->head == stream->bytes.size()) forget(id);
}

void StreamSendBuffer::forget(StreamId id) {
    auto it = std::find_if(streams_.begin(), streams_.end(), [id](const Stream& s) { return s.id == id; });
    if (it == streams_.end()) return;
    // Bytes before head left total_ when they were acknowledged, so only the rest is subtracted.
    total_ -= it->bytes.size() - it->head;
    streams_.erase(it);
}

}  // namespace qm::quic
