/*
 * Drives one ngtcp2 connection, as client or server, between a host that has the sockets and the
 * packet batch and a layer above that takes the events. Packets and timers enter by receive() and
 * expire(), ngtcp2 answers through Callbacks, and outgoing stream bytes wait in sends_ until
 * write_packets() packs them. While ngtcp2 is running in_ngtcp2_ is set, and a close or datagram
 * asked for then is stored until it has returned. The host has to call settle(), which writes what
 * is queued and is where closed() is told, once. phase_ goes from handshake to open and ends at
 * gone, mostly by way of closing or draining.
 */
#include "transport/quic/connection_core.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace qm::quic {

namespace {

// What a peer may send on one stream before it is granted more. Against the 1 MiB below for the
// whole connection, four streams filled to the brim use up both.
constexpr std::uint64_t STREAM_WINDOW = 256 * 1024;
constexpr std::uint64_t CONNECTION_WINDOW = 1024 * 1024;
// Bound on the datagrams queued while ngtcp2 is running, each counted with its two length bytes;
// beyond it send_datagram answers blocked.
constexpr std::size_t DEFERRED_DATAGRAM_BOUND = 64 * 1024;

// ngtcp2 counts in nanoseconds, so 30 ms becomes 30,000,000. The duration must not be negative, as
// the cast would turn it into a huge one.
std::uint64_t nanoseconds(std::chrono::milliseconds ms) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count());
}

void fill_random(std::uint8_t* out, std::size_t length) {
    // GnuTLS's nonce level is what QUIC's connection IDs and path
    // challenges need: unpredictable, not secret.
    (void)gnutls_rnd(GNUTLS_RND_NONCE, out, length);
}

// Printable ASCII of a peer's reason phrase, bounded: it may reach a log line.
std::string printable_reason(const std::uint8_t* data, std::size_t length) {
    std::string out;
    // Ends at 120 characters or with the input. Bytes outside 0x20 to 0x7e become a question mark
    // each, so a line break cannot split a log line, and a two-byte UTF-8 letter shows as two
    // marks.
    for (std::size_t i = 0; i < length && out.size() < 120; ++i) {
        const char c = static_cast<char>(data[i]);
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out;
}

std::string ngtcp2_message(int code) { return fmt::format("QUIC: {}", ngtcp2_strerror(code)); }

}  // namespace

// The steady clock, so that a change of the wall clock neither fires nor delays a timer. Every
// timestamp handed to ngtcp2 has to come from this one clock, starting with initial_ts.
ngtcp2_tstamp quic_now() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

ngtcp2_cid random_cid(std::uint8_t first_byte) {
    ngtcp2_cid cid;
    cid.datalen = CID_LENGTH;
    fill_random(cid.data, CID_LENGTH);
    // Overwrites one random byte with the caller's mark for the worker, which leaves CID_LENGTH -
    // 1 unpredictable bytes.
    cid.data[0] = first_byte;
    return cid;
}

void default_settings(ngtcp2_settings& settings, const QuicLimits& limits) {
    ngtcp2_settings_default(&settings);
    settings.initial_ts = quic_now();
    settings.max_tx_udp_payload_size = MAX_UDP_PAYLOAD;
    settings.handshake_timeout = nanoseconds(limits.handshake_timeout);
    // Ceilings for the windows ngtcp2 may grow by itself: 4 MiB for the connection and 1 MiB for a
    // stream, four times what they start with.
    settings.max_window = CONNECTION_WINDOW * 4;
    settings.max_stream_window = STREAM_WINDOW * 4;
}

void default_transport_params(ngtcp2_transport_params& params, const QuicLimits& limits) {
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = STREAM_WINDOW;
    params.initial_max_stream_data_bidi_remote = STREAM_WINDOW;
    params.initial_max_stream_data_uni = STREAM_WINDOW;
    params.initial_max_data = CONNECTION_WINDOW;
    // Streams open at a time rather than in total: stream_close grants one more whenever a stream
    // of the peer's ends.
    params.initial_max_streams_bidi = 16;
    params.initial_max_streams_uni = 16;
    params.max_idle_timeout = nanoseconds(limits.idle_timeout);
    params.max_udp_payload_size = MAX_UDP_PAYLOAD;
    params.active_connection_id_limit = 4;
    // A value other than 0 is what tells the peer that it may send DATAGRAM frames at all.
    params.max_datagram_frame_size = 65535;
}

// ngtcp2's callbacks, each back to the ConnectionCore in user_data.
struct ConnectionCore::Callbacks {
    static ConnectionCore& core(void* user_data) { return *static_cast<ConnectionCore*>(user_data); }

    static int handshake_completed(ngtcp2_conn*, void* user_data) {
        ConnectionCore& self = core(user_data);
        // Set before the event, so that the layer above can open streams from inside
        // handshake_done(); open_stream refuses in any other phase.
        self.phase_ = Phase::open;
        if (self.events_ != nullptr) self.events_->handshake_done();
        return 0;
    }

    static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t stream_id, std::uint64_t offset,
                                const std::uint8_t* data, std::size_t length, void* user_data, void*) {
        ConnectionCore& self = core(user_data);
        // Taken at once by the layer above: the window opens as it comes.
        ngtcp2_conn_extend_max_stream_offset(conn, stream_id, length);
        // The connection's window is separate from the stream's. Without this line all streams
        // together would stall after the first 1 MiB.
        ngtcp2_conn_extend_max_offset(conn, length);
        if (self.events_ != nullptr) {
            // The data may be empty when only the end of the stream arrives.
            self.events_->stream_data(stream_id, offset, {data, length}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        }
        return 0;
    }

    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset,
                                        std::uint64_t length, void* user_data, void*) {
        ConnectionCore& self = core(user_data);
        // ngtcp2 keeps pointers to the bytes it was given in case it must resend them, so sends_
        // has to hold them unchanged until this report.
        self.sends_.acknowledged(stream_id, offset, length);
        // Also when all is acknowledged: the layer above may wait for that before its next step.
        const bool all_acknowledged = self.sends_.unacknowledged() == 0;
        // The exchange stands first so that the flag is cleared each time; behind all_acknowledged
        // it would be skipped, leaving a second writable() due for the same refusal.
        if ((std::exchange(self.refused_since_writable_, false) || all_acknowledged) && self.events_ != nullptr)
            self.events_->writable();
        return 0;
    }

    static int stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                            void*) {
        ConnectionCore& self = core(user_data);
        // Nothing more will be sent on a closed stream, so its queued bytes go.
        self.sends_.forget(stream_id);
        // A stream the peer opened frees a place for another of its kind.
        if (!ngtcp2_conn_is_local_stream(conn, stream_id)) {
            if (ngtcp2_is_bidi_stream(stream_id)) {
                ngtcp2_conn_extend_max_streams_bidi(conn, 1);
            } else {
                ngtcp2_conn_extend_max_streams_uni(conn, 1);
            }
        }
        return 0;
    }

    static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t app_error,
                            void* user_data, void*) {
        ConnectionCore& self = core(user_data);
        if (self.events_ != nullptr) self.events_->stream_reset(stream_id, app_error);
        return 0;
    }

    static int stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t app_error, void* user_data,
                                   void*) {
        ConnectionCore& self = core(user_data);
        // The peer wants no more of our bytes, so what is queued is dropped. The layer above hears
        // of it as a reset and cannot tell it from one of the peer's own sending side.
        self.sends_.forget(stream_id);
        if (self.events_ != nullptr) self.events_->stream_reset(stream_id, app_error);
        return 0;
    }

    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length,
                             void* user_data) {
        ConnectionCore& self = core(user_data);
        if (self.events_ != nullptr) self.events_->datagram({data, length});
        return 0;
    }

    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
        ConnectionCore& self = core(user_data);
        // Fires only if a write or an open was refused since the last writable(), so growing
        // windows do not wake a layer that is not waiting.
        if (std::exchange(self.refused_since_writable_, false) && self.events_ != nullptr) self.events_->writable();
        return 0;
    }

    static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
        // Permission for more streams is handled like room on a stream. The nulls do no harm, as
        // the function called uses user_data alone.
        return extend_max_stream_data(nullptr, 0, 0, user_data, nullptr);
    }

    static void rand(std::uint8_t* out, std::size_t length, const ngtcp2_rand_ctx*) { fill_random(out, length); }

    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t,
                                     void* user_data) {
        ConnectionCore& self = core(user_data);
        // Of the same worker as the connection's first one.
        *cid = random_cid(self.cid_byte_);
        // We send no stateless resets: the token only has to be unguessable.
        fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        // The host hears at once, because the peer may address packets to the new ID as soon as it
        // learns of it, and they must find this connection.
        self.host_.cid_issued(self, *cid);
        return 0;
    }

    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
        ConnectionCore& self = core(user_data);
        self.host_.cid_retired(self, *cid);
        return 0;
    }

    static int path_validation(ngtcp2_conn* conn, std::uint32_t, const ngtcp2_path* path,
                               ngtcp2_path_validation_result result, void* user_data) {
        ConnectionCore& self = core(user_data);
        // Only a server follows its peer to another address; a failed validation changes nothing.
        if (result != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS || !ngtcp2_conn_is_server(conn)) return 0;
        const SocketAddress moved_to = from_sockaddr(path->remote.addr);
        // The address already known can be validated again, and that is no move. path_changed() is
        // thus told only of a real change, with peer_ already updated.
        if (moved_to == self.peer_) return 0;
        self.peer_ = moved_to;
        if (self.events_ != nullptr) self.events_->path_changed(moved_to);
        return 0;
    }
};

// Two tables, one for each side, built on first use and shared by all connections. They can be
// shared because they hold only functions; the connection itself arrives as user_data.
const ngtcp2_callbacks& ConnectionCore::callbacks(bool client) {
    static const auto make = [](bool for_client) {
        ngtcp2_callbacks c{};
        // The sides differ only in how they start: a client makes its Initial packet and may be
        // sent a Retry, while a server begins from the client's Initial.
        if (for_client) {
            c.client_initial = ngtcp2_crypto_client_initial_cb;
            c.recv_retry = ngtcp2_crypto_recv_retry_cb;
        } else {
            c.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        }
        c.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        c.encrypt = ngtcp2_crypto_encrypt_cb;
        c.decrypt = ngtcp2_crypto_decrypt_cb;
        c.hp_mask = ngtcp2_crypto_hp_mask_cb;
        c.update_key = ngtcp2_crypto_update_key_cb;
        c.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        c.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        c.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        c.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        c.handshake_completed = Callbacks::handshake_completed;
        c.recv_stream_data = Callbacks::recv_stream_data;
        c.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
        c.stream_close = Callbacks::stream_close;
        c.stream_reset = Callbacks::stream_reset;
        c.stream_stop_sending = Callbacks::stream_stop_sending;
        c.recv_datagram = Callbacks::recv_datagram;
        c.extend_max_stream_data = Callbacks::extend_max_stream_data;
        c.extend_max_local_streams_bidi = Callbacks::extend_max_local_streams;
        c.extend_max_local_streams_uni = Callbacks::extend_max_local_streams;
        c.rand = Callbacks::rand;
        c.get_new_connection_id = Callbacks::get_new_connection_id;
        c.remove_connection_id = Callbacks::remove_connection_id;
        c.path_validation = Callbacks::path_validation;
        return c;
    };
    static const ngtcp2_callbacks server = make(false);
    static const ngtcp2_callbacks for_client = make(true);
    return client ? for_client : server;
}

ConnectionCore::ConnectionCore(ConnectionHost& host) : host_(host) {}

ConnectionCore::~ConnectionCore() {
    // Before the TLS session, which ngtcp2 was given as its native handle. Both are null if
    // adopt() was never called.
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
}

// Takes ownership of both handles, which the destructor frees. GnuTLS keeps a pointer to ref_, and
// ref_ points back here, so the object must stay at its address from now on.
void ConnectionCore::adopt(ngtcp2_conn* conn, gnutls_session_t tls, const SocketAddress& peer,
                           std::uint8_t cid_byte) {
    conn_ = conn;
    cid_byte_ = cid_byte;
    tls_ = tls;
    peer_ = peer;
    // How ngtcp2's TLS helpers get from the GnuTLS session back to the connection; it reads conn_
    // at each call.
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnectionCore*>(ref->user_data)->conn_; };
    ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
}

void ConnectionCore::receive(const ngtcp2_path& path, std::span<const std::uint8_t> packet, ngtcp2_tstamp now) {
    switch (phase_) {
    case Phase::closing:
        // Whatever the peer still sends meets our close again.
        if (!closing_packet_.empty() && !host_.batch().full()) {
            auto room = host_.batch().room();
            // Sends the stored bytes again without asking ngtcp2. A full batch skips the answer,
            // and the peer's next packet brings another chance.
            std::memcpy(room.data(), closing_packet_.data(), closing_packet_.size());
            commit_packet(path, closing_packet_.size());
        }
        return;
    case Phase::draining:
    case Phase::gone:
        return;
    default:
        break;
    }
    const ngtcp2_pkt_info info{};
    // The callbacks run inside the next call. ngtcp2 must not be entered again from them, so this
    // flag makes close() and send_datagram() store their work.
    in_ngtcp2_ = true;
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), now);
    in_ngtcp2_ = false;
    if (rv == 0) {
        // Datagrams queued by the callbacks go out now; stream bytes wait for settle() or flush().
        take_deferred(now);
        return;
    }
    switch (rv) {
    case NGTCP2_ERR_DRAINING:
        // The peer has closed. Draining only waits for late packets and sends nothing, so no close
        // of ours is written.
        finish(peer_close_outcome(), Phase::draining, now);
        return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
        // Ends without a close packet and without a waiting time.
        end_now(Error(ngtcp2_message(rv)));
        return;
    default:
        // Any other error is ours to report, so the peer gets a close that carries it.
        fail(rv, now);
    }
}

void ConnectionCore::expire(ngtcp2_tstamp now) {
    if (phase_ == Phase::closing || phase_ == Phase::draining) {
        // Once closing or draining, ngtcp2's timers no longer count; gone_at_ is the one left.
        if (now >= gone_at_) phase_ = Phase::gone;
        return;
    }
    if (phase_ == Phase::gone) return;
    in_ngtcp2_ = true;
    const int rv = ngtcp2_conn_handle_expiry(conn_, now);
    in_ngtcp2_ = false;
    if (rv == 0) {
        take_deferred(now);
        return;
    }
    switch (rv) {
    case NGTCP2_ERR_IDLE_CLOSE:
        // QUIC's idle close is silent: the peer has timed out as well.
        end_now(Error("idle timeout"));
        return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        end_now(Error("handshake timed out"));
        return;
    default:
        fail(rv, now);
    }
}

ngtcp2_tstamp ConnectionCore::expiry() const {
    switch (phase_) {
    case Phase::closing:
    case Phase::draining:
        return gone_at_;
    case Phase::gone:
        // A time already past, as a connection that is gone has nothing left to wait for.
        return 0;
    default:
        return ngtcp2_conn_get_expiry(conn_);
    }
}

// The order matters: a stored close comes first, so that it goes out in place of further data;
// then the queued packets; and closed() last, when nothing of this connection is left half done.
void ConnectionCore::settle(ngtcp2_tstamp now) {
    if (close_due_) {
        auto [code, reason] = std::move(*close_due_);
        close_due_.reset();
        close(code, reason);
    }
    if (phase_ == Phase::handshake || phase_ == Phase::open) write_packets(now);
    if (closed_due_ && !closed_told_) {
        closed_told_ = true;
        // Taken out before the call, so that no event can follow closed(). The callbacks test
        // events_ for null for this reason.
        ConnectionEvents* events = std::exchange(events_, nullptr);
        Result<void> outcome = std::move(*closed_due_);
        closed_due_.reset();
        if (events != nullptr) events->closed(std::move(outcome));
    }
}

void ConnectionCore::commit_packet(const ngtcp2_path& path, std::size_t length) {
    // The packet's bytes must already be in the batch's room(); this only fixes their length,
    // socket and destination.
    host_.batch().commit(host_.socket_for(path), path.remote.addr, path.remote.addrlen, length);
}

// Fills packets until ngtcp2 has no more to send or may send no more. With 300 bytes waiting on
// each of two streams, the first two calls answer WRITE_MORE, the third, without a stream, closes
// the shared packet, and the fourth returns 0 and ends the loop.
void ConnectionCore::write_packets(ngtcp2_tstamp now) {
    std::array<StreamId, 16> blocked{};
    std::size_t blocked_count = 0;
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    if (ping_due_) {
        // ngtcp2 has no call for a bare PING: a keep-alive that is due at
        // once makes the next packet carry one.
        ngtcp2_conn_set_keep_alive_timeout(conn_, 1);
    }
    in_ngtcp2_ = true;
    for (;;) {
        // Passes over the streams found blocked during this call. A negative id means no stream
        // has bytes to offer; the write still happens, for acknowledgements, control frames and a
        // packet left open.
        const auto pending = sends_.next(std::span(blocked.data(), blocked_count));
        // ngtcp2_vec has no const form, hence the cast; the bytes are only read.
        ngtcp2_vec data{const_cast<std::uint8_t*>(pending.bytes.data()), pending.bytes.size()};
        // More streams' bytes may share the packet; with none left, it is closed.
        std::uint32_t flags = pending.id >= 0 ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (pending.id >= 0 && pending.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize taken = -1;
        auto room = host_.batch().room();
        const ngtcp2_ssize written =
            ngtcp2_conn_writev_stream(conn_, &path.path, &info, room.data(), room.size(), &taken, flags, pending.id,
                                      pending.id >= 0 ? &data : nullptr, pending.id >= 0 ? 1 : 0, now);
        if (written < 0) {
            if (written == NGTCP2_ERR_WRITE_MORE) {
                // The bytes sit in a packet that is still open. They are marked as sent now, so
                // that next() moves on, but nothing is committed to the batch yet.
                sends_.sent(pending.id, static_cast<std::size_t>(taken), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
                continue;
            }
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR ||
                written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                // Makes the next grant of room call writable(). The stream goes on the blocked
                // list, as next() would otherwise offer it again and again.
                refused_since_writable_ = true;
                if (blocked_count == blocked.size()) break;
                blocked[blocked_count++] = pending.id;
                continue;
            }
            in_ngtcp2_ = false;
            // The flag is cleared first, so that ngtcp2 counts as left by the time the close is
            // written.
            fail(static_cast<int>(written), now);
            return;
        }
        // taken stays -1 when the finished packet carried none of this stream's bytes. A value of
        // 0 still counts, since it can be a fin alone.
        if (pending.id >= 0 && taken >= 0) {
            sends_.sent(pending.id, static_cast<std::size_t>(taken), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
        }
        if (written == 0) break;
        commit_packet(path.path, static_cast<std::size_t>(written));
    }
    in_ngtcp2_ = false;
    // Zero turns the keep-alive off again, so that one ping() does not become a steady run of
    // them.
    if (std::exchange(ping_due_, false)) ngtcp2_conn_set_keep_alive_timeout(conn_, 0);
    // No ngtcp2_conn_update_pkt_tx_time: that is what turns ngtcp2's pacing
    // on, and a paced write refuses a datagram (there is no later for it)
    // though the congestion window has room. The window still bounds us.
}

Result<StreamId> ConnectionCore::open_stream(bool bidi) {
    if (phase_ != Phase::open) return Error("the connection is not open");
    StreamId id = -1;
    const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                        : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv != 0) {
        // When the peer allows more streams, extend_max_local_streams sees this flag and calls
        // writable(), which is the moment to try again.
        refused_since_writable_ = true;
        return Error(rv == NGTCP2_ERR_STREAM_ID_BLOCKED ? std::string("the peer allows no more streams")
                                                        : ngtcp2_message(rv));
    }
    return id;
}

Result<StreamId> ConnectionCore::open_uni_stream() { return open_stream(false); }

// Only queues: the bytes leave with the next settle() or flush(). Allowed during the handshake as
// well, where they wait in sends_. When the queue refuses them, writable() tells when to try
// again.
Result<void> ConnectionCore::write_stream(StreamId id, std::span<const std::uint8_t> data, bool fin) {
    if (phase_ != Phase::open && phase_ != Phase::handshake) return Error("the connection is closing");
    auto queued = sends_.append(id, data, fin);
    if (!queued) {
        refused_since_writable_ = true;
        return queued;
    }
    wrote_outside_event();
    return {};
}

void ConnectionCore::reset_stream(StreamId id, std::uint64_t app_error) {
    if (phase_ != Phase::open) return;
    // Unsent bytes are dropped before ngtcp2 shuts the stream down, which ends both directions:
    // our sending and the peer's.
    sends_.forget(id);
    (void)ngtcp2_conn_shutdown_stream(conn_, id, app_error);
    wrote_outside_event();
}

// The largest payload that fits one packet now; 0 means that no datagram can be sent, because the
// connection is not open or the peer does not take them. It can change with the path, so ask again
// rather than keep it.
std::size_t ConnectionCore::max_datagram_payload() const {
    if (phase_ != Phase::open) return 0;
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(conn_);
    if (remote == nullptr || remote->max_datagram_frame_size == 0) return 0;
    // A short header (flags, the peer's connection ID, up to 4 bytes of
    // packet number), the AEAD tag, and the DATAGRAM frame's type and length.
    const std::size_t overhead = 1 + ngtcp2_conn_get_dcid(conn_)->datalen + 4 + 16 + 1 + 2;
    const std::size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
    // With an 8-byte connection ID the overhead is 1 + 8 + 4 + 16 + 1 + 2 = 32, so a path of 1200
    // bytes leaves 1168. Comparing before subtracting keeps the unsigned value from wrapping.
    const std::size_t by_path = path > overhead ? path - overhead : 0;
    // The peer's limit covers the whole frame, so its type byte and two length bytes come off:
    // 65535 leaves 65532.
    const std::size_t by_frame = static_cast<std::size_t>(remote->max_datagram_frame_size) > 3
                                     ? static_cast<std::size_t>(remote->max_datagram_frame_size) - 3
                                     : 0;
    return std::min(by_path, by_frame);
}

// Writes one datagram made of up to four parts that are not empty. too_big means that it does not
// fit as it is, blocked that it cannot go now. Called from within a callback, sent means only that
// it was queued, and it may still be lost.
DatagramSent ConnectionCore::send_datagram(std::span<const std::span<const std::uint8_t>> parts) {
    if (phase_ != Phase::open) return DatagramSent::blocked;
    std::array<ngtcp2_vec, 4> vectors{};
    std::size_t vector_count = 0;
    std::size_t total = 0;
    for (const auto part : parts) {
        if (part.empty()) continue;  // ngtcp2 takes no empty piece
        if (vector_count == vectors.size()) return DatagramSent::too_big;
        vectors[vector_count++] = {const_cast<std::uint8_t*>(part.data()), part.size()};
        total += part.size();
    }
    if (total > max_datagram_payload()) return DatagramSent::too_big;
    if (in_ngtcp2_) {
        // Within a callback: queued, copied, until ngtcp2 has returned.
        if (deferred_datagrams_.size() + 2 + total > DEFERRED_DATAGRAM_BOUND) return DatagramSent::blocked;
        // The length goes in front with its high byte first, so 300 is stored as 0x01 0x2c. Two
        // bytes are enough, since max_datagram_payload() never gives more than 65532.
        deferred_datagrams_.push_back(static_cast<std::uint8_t>(total >> 8));
        deferred_datagrams_.push_back(static_cast<std::uint8_t>(total));
        for (auto part : parts) deferred_datagrams_.insert(deferred_datagrams_.end(), part.begin(), part.end());
        return DatagramSent::sent;
    }
    const ngtcp2_tstamp now = quic_now();
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    // Twice at most: a first packet may be full of what was due before (ACKs).
    for (int attempt = 0; attempt < 2; ++attempt) {
        int accepted = 0;
        auto room = host_.batch().room();
        in_ngtcp2_ = true;
        const ngtcp2_ssize written =
            ngtcp2_conn_writev_datagram(conn_, &path.path, &info, room.data(), room.size(), &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, vectors.data(), vector_count, now);
        in_ngtcp2_ = false;
        if (written < 0) {
            if (written == NGTCP2_ERR_INVALID_ARGUMENT) return DatagramSent::too_big;
            // Only a fatal error closes the connection; any other costs just this datagram.
            if (ngtcp2_err_is_fatal(static_cast<int>(written))) fail(static_cast<int>(written), now);
            return DatagramSent::blocked;
        }
        if (written == 0) return DatagramSent::blocked;
        // Committed even when the datagram was not accepted: the packet then carries other frames
        // that ngtcp2 already counts as sent.
        commit_packet(path.path, static_cast<std::size_t>(written));
        if (accepted != 0) {
            wrote_outside_event();
            return DatagramSent::sent;
        }
    }
    return DatagramSent::blocked;
}

void ConnectionCore::take_deferred(ngtcp2_tstamp) {
    if (deferred_datagrams_.empty()) return;
    std::vector<std::uint8_t> queued;
    // Swapped out before the loop, so that the payloads below point into a buffer which no new
    // queueing can move.
    queued.swap(deferred_datagrams_);
    for (std::size_t at = 0; at + 2 <= queued.size();) {
        // Undoes the two length bytes: 0x01 0x2c gives 300, and the next record begins 302 bytes
        // on. The result of the send is ignored, so a datagram that finds no room now is lost, as
        // datagrams may be.
        const std::size_t length = (std::size_t{queued[at]} << 8) | queued[at + 1];
        const std::span<const std::uint8_t> payload(queued.data() + at + 2, length);
        (void)send_datagram(std::span(&payload, 1));
        at += 2 + length;
    }
    queued.clear();
    if (deferred_datagrams_.empty()) deferred_datagrams_.swap(queued);  // keeps the capacity
}

void ConnectionCore::ping() {
    if (phase_ != Phase::open) return;
    // Only a mark; write_packets() turns it into a PING on its next run. Several calls before that
    // give a single one.
    ping_due_ = true;
    wrote_outside_event();
}

// Does nothing once an end has begun, so the first close stands.
void ConnectionCore::close(std::uint64_t app_error, std::string_view reason) {
    if (phase_ == Phase::closing || phase_ == Phase::draining || phase_ == Phase::gone) return;
    if (in_ngtcp2_) {
        // The reason is copied, as the caller's view may not last until settle() carries the close
        // out. A second close within the same callbacks replaces this one.
        close_due_.emplace(app_error, std::string(reason));
        return;
    }
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(
        &error, app_error, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    // An outcome without an error: the layer above asked for this close and is told of it as a
    // success.
    closed_due_.emplace();
    start_closing(error, quic_now());
    wrote_outside_event();
}

// Sends at once what would otherwise wait for the host. Within a callback it does nothing, as
// writing there would enter ngtcp2 a second time.
void ConnectionCore::flush() {
    if (in_ngtcp2_) return;
    // Packets only: closed() waits for the host's settle, never inside a
    // call of the layer above.
    if (phase_ == Phase::handshake || phase_ == Phase::open) write_packets(quic_now());
    host_.batch().send();
    host_.settle_later(*this);
}

// Leaves the writing to settle(), so that several small writes can share packets.
void ConnectionCore::wrote_outside_event() { host_.settle_later(*this); }

void ConnectionCore::fail(int code, ngtcp2_tstamp now) {
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    std::string message = ngtcp2_message(code);
    // For a TLS failure the alert says more than ngtcp2's general code, so it goes both to the
    // peer and into the message.
    if (code == NGTCP2_ERR_CRYPTO) {
        const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
        message += fmt::format(" (TLS alert {})", alert);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, code, nullptr, 0);
    }
    // The first cause stays; an error that follows from it does not replace it.
    if (!closed_due_) closed_due_.emplace(Error(std::move(message)));
    start_closing(error, now);
}

void ConnectionCore::start_closing(const ngtcp2_connection_close_error& error, ngtcp2_tstamp now) {
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    auto room = host_.batch().room();
    const ngtcp2_ssize written =
        ngtcp2_conn_write_connection_close(conn_, &path.path, &info, room.data(), room.size(), &error, now);
    // Set even if no packet could be written. closing_packet_ is then empty, and receive() answers
    // the peer with nothing.
    phase_ = Phase::closing;
    // Three probe timeouts, as QUIC asks, to catch what is still on its way: with a PTO of 100 ms
    // the connection is gone after 300 ms.
    gone_at_ = now + 3 * ngtcp2_conn_get_pto(conn_);
    if (written > 0) {
        // Copied before the commit, because the room belongs to the batch and will be used for
        // other packets.
        closing_packet_.assign(room.begin(), room.begin() + written);
        commit_packet(path.path, static_cast<std::size_t>(written));
    }
}

void ConnectionCore::end_now(Result<void> outcome) {
    if (!closed_due_) closed_due_.emplace(std::move(outcome));
    // Skips closing and draining: nothing is sent, and no late packets are waited for.
    phase_ = Phase::gone;
    gone_at_ = 0;
}

// Waits as start_closing() does but writes no packet, which is what draining calls for.
void ConnectionCore::finish(Result<void> outcome, Phase next, ngtcp2_tstamp now) {
    if (!closed_due_) closed_due_.emplace(std::move(outcome));
    phase_ = next;
    gone_at_ = now + 3 * ngtcp2_conn_get_pto(conn_);
}

Result<void> ConnectionCore::peer_close_outcome() const {
    const ngtcp2_connection_close_error* error = nullptr;
    ngtcp2_connection_close_error received;
    ngtcp2_conn_get_connection_close_error(conn_, &received);
    error = &received;
    const std::string reason = printable_reason(error->reason, error->reasonlen);
    if (error->type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        // Code 0 from the application is an ordinary end and no error. A close at the QUIC level
        // is reported as an error whatever its code, even 0.
        if (error->error_code == 0) return {};
        return Error(fmt::format("the peer closed the connection with code {:#x}: {}", error->error_code, reason));
    }
    return Error(fmt::format("the peer closed the connection with QUIC error {:#x}: {}", error->error_code, reason));
}

}  // namespace qm::quic
