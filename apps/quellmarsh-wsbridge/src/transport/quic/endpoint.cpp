/*
 * Serves QUIC for one worker from a single UDP socket. Datagrams are read in batches and matched
 * by destination connection ID: a known ID reaches its connection, an ID issued by another worker
 * is posted to that worker's endpoint, and an unknown Initial may start a connection. Socket,
 * timer and posted work runs as an event: connections that did something are put on a shared list,
 * and at the event's end each is settled, freed or rescheduled, the packet batch is sent and the
 * timer rearmed. An endpoint is opened, told its siblings, then started; stopping lets connections
 * finish until a deadline.
 */
#include "transport/quic/endpoint.hpp"

#include "base/log.hpp"
#include "base/repeated_warning.hpp"
#include "transport/quic/cid_routes.hpp"
#include "transport/quic/connection_core.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <set>
#include <unordered_map>
#include <vector>

namespace qm::quic {

namespace {

// Datagrams one recvmmsg call can take; with the four rounds below, a wake-up reads at most 64.
constexpr std::size_t RECEIVE_SLOTS = 16;
// Receive rounds per wake-up: the worker's other sockets get their turn.
constexpr int RECEIVE_ROUNDS = 4;
// A slot larger than any packet we announce we take, so that a longer one
// shows as truncated and is dropped.
constexpr std::size_t RECEIVE_SLOT_BYTES = MAX_UDP_PAYLOAD + 1;

// ngtcp2 counts in nanoseconds, taken here as time since the steady clock's epoch. UINT64_MAX (no
// expiry) does not fit the clock's signed count, so arm_timer() handles it before calling this.
std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ts));
}

// Needs at least one byte. A first byte of 0xE3 passes: the top bit is set and 0xE3 & 0x30 is
// 0x20, which shifts to 2. 0xC3, an Initial, gives 0 and does not.
bool is_handshake_packet(const std::uint8_t* data) {
    // Long header, QUIC v1, packet type 2: it carries a connection ID we issued.
    return (data[0] & 0x80) != 0 && ((data[0] & 0x30) >> 4) == 2;
}

}  // namespace

class ServerConnection;

// Owns the socket and the connections. Handlers given to asio hold a weak_ptr to alive_ and return
// if it has expired, so one that runs after destruction does not touch the object.
class EndpointImpl final : public ConnectionHost {
public:
    EndpointImpl(asio::io_context& context, const EndpointSettings& settings, Acceptor& acceptor)
        : context_(context), settings_(settings), acceptor_(acceptor), socket_(context), timer_(context),
          stop_timer_(context) {}
    ~EndpointImpl();

    Result<void> open();
    void start() { wait_readable(); }
    void stop(std::chrono::steady_clock::time_point deadline, std::function<void()> done);
    // A packet another worker's socket received for one of ours.
    void take_handed_over(std::vector<std::uint8_t> packet, UdpAddress from);

    PacketBatch& batch() override { return batch_; }
    // All paths share the one socket, so the path does not matter.
    int socket_for(const ngtcp2_path&) override { return socket_.native_handle(); }
    void cid_issued(ConnectionCore& connection, const ngtcp2_cid& cid) override;
    void cid_retired(ConnectionCore& connection, const ngtcp2_cid& cid) override;
    void settle_later(ConnectionCore& connection) override;
    std::size_t connection_count() const { return connections_.size(); }
    EndpointCounts counts_;

    asio::io_context& context_;
    EndpointSettings settings_;
    Acceptor& acceptor_;
    UdpSocket socket_;
    SocketAddress local_;
    UdpAddress local_udp_;
    // Indexed by worker index, which is also the first byte of the connection IDs that worker
    // issues. Not owned, and entries may be null.
    std::vector<Endpoint*> siblings_;

private:
    void wait_readable();
    void on_readable();
    void dispatch(std::span<const std::uint8_t> packet, const UdpAddress& from, bool handed_over);
    void accept_new(std::span<const std::uint8_t> packet, const UdpAddress& from);
    void send_version_negotiation(const ngtcp2_version_cid& ids, const UdpAddress& from);
    void deliver(ServerConnection& connection, std::span<const std::uint8_t> packet, const UdpAddress& from);
    void touch(ServerConnection& connection);
    void settle_touched();
    void free(ServerConnection& connection);
    void on_timer();
    void arm_timer();
    void finish_stop();
    template <class F>
    void as_event(F&& f);

    friend class ServerConnection;

    asio::steady_timer timer_;
    // The time timer_ is armed for, or UINT64_MAX when it is not armed.
    ngtcp2_tstamp timer_at_ = UINT64_MAX;
    asio::steady_timer stop_timer_;
    PacketBatch batch_;
    // Several IDs lead to one connection. The pointers do not own; free() takes them out before
    // the connection is destroyed.
    CidRoutes<ServerConnection*> routes_;
    // The sole owner of the connections, keyed by address so that free() can find one from a
    // reference.
    std::unordered_map<ServerConnection*, std::unique_ptr<ServerConnection>> connections_;
    using Expiries = std::set<std::pair<ngtcp2_tstamp, ServerConnection*>>;
    // Each connection's entry is moved, node and all, never made anew: a
    // datagram that moves a connection's expiry costs no allocation.
    Expiries expiries_;
    void schedule(ServerConnection& connection, ngtcp2_tstamp due);
    // Connections to settle at the end of the event. Entries of freed ones are set to null rather
    // than erased, since settle_touched() may be walking the list by index.
    std::vector<ServerConnection*> touched_;
    // While set, settle_later() need not post anything: the running event settles the list before
    // it ends.
    bool in_event_ = false;
    bool settle_posted_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
    std::function<void()> stop_done_;
    // New connections that could not be set up: a client can set them off at will.
    RepeatedWarning start_warnings_;
    static void log_held_back(std::uint64_t held) {
        log::write(log::Level::warn, fmt::format("WebTransport: {} more new connections could not be set up", held));
    }
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    // Receive buffers reused by each round. in_vectors_ points into in_bytes_ from open() on, so
    // the object must stay where it was made.
    std::array<std::array<std::uint8_t, RECEIVE_SLOT_BYTES>, RECEIVE_SLOTS> in_bytes_;
    std::array<sockaddr_storage, RECEIVE_SLOTS> in_from_;
    std::array<iovec, RECEIVE_SLOTS> in_vectors_;
    std::array<mmsghdr, RECEIVE_SLOTS> in_headers_;
};

class ServerConnection final : public ConnectionCore {
public:
    explicit ServerConnection(EndpointImpl& endpoint) : ConnectionCore(endpoint) {}

    std::vector<CidKey> cids;  // every ID routed to it
    // The time in this connection's expiry entry. It is half of the key the entry is found by, so
    // it must change together with the entry, as schedule() does.
    ngtcp2_tstamp scheduled = UINT64_MAX;
    bool scheduled_now = false;                   // in the endpoint's expiries
    std::set<std::pair<ngtcp2_tstamp, ServerConnection*>>::node_type parked;  // its entry while out of them
    // Already on the endpoint's touched list; keeps it from being added twice.
    bool touched = false;
};

// The connections go first, while the members they can reach through their host reference still
// exist; by declaration order the expiries and the touched list would go before them.
EndpointImpl::~EndpointImpl() {
    *alive_ = false;
    connections_.clear();
}

// Each step runs only if those before it succeeded, so the first error is the one reported.
// Nothing is read from the socket until start().
Result<void> EndpointImpl::open() {
    error_code ec;
    const udp::endpoint where(to_address(settings_.listen), settings_.listen.port);
    // Every worker binds the same address; the kernel spreads clients over
    // them. For port 0, the port is chosen first and shared after: the
    // kernel would pick, for a socket that may share, a port that another
    // such socket of this user already holds, and split its clients' packets.
    const auto share_port = [&] {
        const int one = 1;
        if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
            ec = error_code(errno, boost::system::system_category());
        }
    };
    socket_.open(where.protocol(), ec);
    if (!ec && settings_.listen.port != 0) share_port();
    // Has to be set before bind. The IPv6 socket then takes no IPv4 traffic, which leaves the same
    // port free for an IPv4 socket.
    if (!ec && where.protocol() == udp::v6()) socket_.set_option(asio::ip::v6_only(true), ec);
    if (!ec) socket_.bind(where, ec);
    if (!ec && settings_.listen.port == 0) share_port();
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) return to_error(ec).context(fmt::format("cannot bind the WebTransport socket to {}", settings_.listen.to_string()));
    // Asked of the socket rather than taken from the settings, so that port 0 becomes the port the
    // kernel chose. local_udp_ is then the local end of the paths given to ngtcp2.
    const auto bound = socket_.local_endpoint(ec);
    if (ec) return to_error(ec).context("the WebTransport socket's address");
    local_udp_.length = static_cast<socklen_t>(bound.size());
    std::memcpy(&local_udp_.storage, bound.data(), bound.size());
    local_ = from_sockaddr(local_udp_.get());
    for (std::size_t i = 0; i < RECEIVE_SLOTS; ++i) {
        in_vectors_[i] = {in_bytes_[i].data(), in_bytes_[i].size()};
    }
    return {};
}

// Runs f, then settles what it touched. The flag stays set through the settling, so a
// settle_later() made from there joins the list being walked instead of posting another event.
// Events must not nest: the inner one would clear the flag and the list under the outer.
template <class F>
void EndpointImpl::as_event(F&& f) {
    in_event_ = true;
    f();
    settle_touched();
    in_event_ = false;
}

// The wait is for one wake-up and is renewed after each event. Datagrams left over after the last
// round make the next wait complete, once other handlers have had a chance to run. A wait that
// ends in an error is not renewed.
void EndpointImpl::wait_readable() {
    if (stopped_) return;
    socket_.async_wait(udp::socket::wait_read, [this, alive = std::weak_ptr<bool>(alive_)](const error_code& ec) {
        if (alive.expired() || ec || stopped_) return;
        as_event([this] { on_readable(); });
        wait_readable();
    });
}

void EndpointImpl::on_readable() {
    for (int round = 0; round < RECEIVE_ROUNDS; ++round) {
        for (std::size_t i = 0; i < RECEIVE_SLOTS; ++i) {
            // Set up anew each round, because recvmmsg overwrites the address length, the flags
            // and the message length.
            in_headers_[i] = {};
            in_headers_[i].msg_hdr.msg_name = &in_from_[i];
            in_headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            in_headers_[i].msg_hdr.msg_iov = &in_vectors_[i];
            in_headers_[i].msg_hdr.msg_iovlen = 1;
        }
        const int count = ::recvmmsg(socket_.native_handle(), in_headers_.data(), RECEIVE_SLOTS, MSG_DONTWAIT, nullptr);
        // Nothing queued (EAGAIN) and a real error both end this wake-up; the next wait follows
        // either way.
        if (count <= 0) return;
        for (int i = 0; i < count; ++i) {
            const mmsghdr& header = in_headers_[i];
            // A truncated datagram is larger than we accept, and an empty one has no first byte to
            // dispatch on.
            if ((header.msg_hdr.msg_flags & MSG_TRUNC) != 0 || header.msg_len == 0) continue;
            UdpAddress from;
            std::memcpy(&from.storage, &in_from_[i], header.msg_hdr.msg_namelen);
            from.length = header.msg_hdr.msg_namelen;
            dispatch({in_bytes_[i].data(), header.msg_len}, from, false);
        }
        // A partly filled round means the queue ran dry. With 40 datagrams waiting the rounds take
        // 16, 16 and 8, and the third ends the loop without another system call.
        if (static_cast<std::size_t>(count) < RECEIVE_SLOTS) return;
    }
}

// The order of the checks matters: a known ID wins over everything after it, so packets for
// existing connections are still delivered while stopping, when new ones are turned away.
void EndpointImpl::dispatch(std::span<const std::uint8_t> packet, const UdpAddress& from, bool handed_over) {
    ngtcp2_version_cid ids{};
    // A short header does not say how long its connection ID is, so the length we issue is passed
    // in.
    const int rv = ngtcp2_pkt_decode_version_cid(&ids, packet.data(), packet.size(), CID_LENGTH);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        // Only for a packet as large as a first one must be: an answer is
        // never larger than what set it off.
        if (!stopping_ && packet.size() >= 1200) send_version_negotiation(ids, from);
        return;
    }
    if (rv != 0) return;
    const CidKey key(ids.dcid, ids.dcidlen);
    if (auto it = routes_.find(key); it != routes_.end()) {
        deliver(*it->second, packet, from);
        return;
    }
    // Of the long headers only Handshake counts here: an Initial may carry a 16-byte ID that the
    // client made up, whose first byte names no worker.
    const bool ours_by_id = ids.dcidlen == CID_LENGTH && ((packet[0] & 0x80) == 0 || is_handshake_packet(packet.data()));
    if (ours_by_id) {
        // An ID another worker issued: the client moved, and the kernel's
        // hash brought its packets to this socket.
        const std::uint8_t owner = ids.dcid[0];
        // With four siblings, worker 1 passes an ID starting with 3 to sibling 3 and drops one
        // starting with 9 or with its own 1. A packet already handed over is not passed on again,
        // so it cannot circle between workers.
        if (!handed_over && owner != settings_.worker_index && owner < siblings_.size() && siblings_[owner] != nullptr) {
            ++counts_.handed_over;
            siblings_[owner]->impl_->take_handed_over({packet.begin(), packet.end()}, from);
        }
        return;  // else: for no connection we know (a stateless reset is optional)
    }
    if ((packet[0] & 0x80) != 0 && !stopping_ && !handed_over) accept_new(packet, from);
}

// Called from the sibling's event, so the work is posted to this endpoint's own context. The
// packet comes as its own copy because the sibling reuses its receive buffer.
void EndpointImpl::take_handed_over(std::vector<std::uint8_t> packet, UdpAddress from) {
    asio::post(context_, [this, alive = std::weak_ptr<bool>(alive_), packet = std::move(packet), from] {
        if (alive.expired() || stopped_) return;
        ++counts_.taken_over;
        as_event([&] { dispatch(packet, from, true); });
    });
}

void EndpointImpl::send_version_negotiation(const ngtcp2_version_cid& ids, const UdpAddress& from) {
    // With no room the packet goes unanswered; a client that still wants to connect sends again.
    if (batch_.full()) return;
    const std::array<std::uint32_t, 2> versions = {NGTCP2_PROTO_VER_V1, 0x1a2a3a4au /* greased */};
    std::uint8_t unused = 0;
    (void)gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    auto room = batch_.room();
    // The client's IDs go back swapped, its source as our destination, which is how it matches the
    // answer to its attempt. The packet leaves with the batch at the end of the event.
    const ngtcp2_ssize written = ngtcp2_pkt_write_version_negotiation(
        room.data(), room.size(), unused, ids.scid, ids.scidlen, ids.dcid, ids.dcidlen, versions.data(), versions.size());
    if (written > 0) {
        ++counts_.version_negotiations;
        batch_.commit(socket_.native_handle(), from.get(), from.length, static_cast<std::size_t>(written));
    }
}

// Makes a connection for a client's first packet, and returns without one at the first step that
// fails. Until adopt() the TLS session belongs to this function and must be freed by hand on
// failure; after it the connection owns both the session and the ngtcp2 object.
void EndpointImpl::accept_new(std::span<const std::uint8_t> packet, const UdpAddress& from) {
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, packet.data(), packet.size()) != 0) return;
    if (header.type != NGTCP2_PKT_INITIAL) return;

    auto warn = [this, &from](std::string_view what, std::string_view why) {
        warn_repeated(
            start_warnings_,
            [&] {
                log::write(log::Level::warn, fmt::format("WebTransport: {} for {}: {}", what,
                                                         from_sockaddr(from.get()).to_string(), why));
            },
            [](std::uint64_t held) { log_held_back(held); });
    };

    auto credentials = settings_.credentials->get();
    gnutls_session_t tls = nullptr;
    if (const int rv = gnutls_init(&tls, GNUTLS_SERVER); rv < 0) {
        warn("no TLS session", gnutls_strerror(rv));
        return;
    }
    const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(ALPN_H3.data())),
                              static_cast<unsigned>(ALPN_H3.size())};
    // Each step is skipped once one has failed, so rv keeps the first error for the warning.
    int rv = gnutls_priority_set_direct(tls, TLS_PRIORITY, nullptr);
    if (rv == 0) rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, credentials->native());
    // A client that does not offer h3 is refused in the handshake.
    if (rv == 0) rv = gnutls_alpn_set_protocols(tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    if (rv == 0) rv = ngtcp2_crypto_gnutls_configure_server_session(tls);
    if (rv != 0) {
        gnutls_deinit(tls);
        warn("cannot set up TLS", gnutls_strerror(rv));
        return;
    }

    auto connection = std::make_unique<ServerConnection>(*this);
    // GnuTLS keeps only a pointer to the credentials, so they must live as long as the session.
    connection->hold(credentials);
    ngtcp2_settings settings;
    const QuicLimits limits{settings_.idle_timeout, settings_.handshake_timeout};
    default_settings(settings, limits);
    ngtcp2_transport_params params;
    default_transport_params(params, limits);
    // The client checks this against the ID it chose for its first packet.
    params.original_dcid = header.dcid;
    // The first byte names this worker, so a sibling that receives a later packet can tell where
    // it belongs.
    const ngtcp2_cid scid = random_cid(settings_.worker_index);
    const ngtcp2_path path{{local_udp_.get(), local_udp_.length},
                           {const_cast<sockaddr*>(from.get()), from.length}, nullptr};
    ngtcp2_conn* conn = nullptr;
    // The user data is cast to ConnectionCore first, since the callbacks get it back as a bare
    // void pointer and must read it as the same type that went in.
    rv = ngtcp2_conn_server_new(&conn, &header.scid, &scid, &path, header.version, &ConnectionCore::callbacks(false),
                                &settings, &params, nullptr, static_cast<ConnectionCore*>(connection.get()));
    if (rv != 0) {
        gnutls_deinit(tls);
        warn("cannot make a QUIC connection", ngtcp2_strerror(rv));
        return;
    }
    connection->adopt(conn, tls, from_sockaddr(from.get()), settings_.worker_index);

    // Asked before the connection is stored or routed, so a refusal has nothing to undo: leaving
    // the function destroys the connection and its session.
    ConnectionEvents* events = acceptor_.accept(*connection);
    if (events == nullptr) {
        ++counts_.refused;
        return;  // dropped without an answer
    }
    connection->set_events(*events);
    ServerConnection& kept = *connection;
    connections_.emplace(&kept, std::move(connection));
    // The client addresses its packets to the ID it made up until it learns ours, so both must
    // lead here.
    for (const CidKey& key : {CidKey(scid), CidKey(header.dcid)}) {
        routes_[key] = &kept;
        kept.cids.push_back(key);
    }
    // The packet that opened the connection is also its first input, and starts the handshake.
    deliver(kept, packet, from);
}

// The sender's address goes into the path with each packet, which is how ngtcp2 notices that a
// client has moved.
void EndpointImpl::deliver(ServerConnection& connection, std::span<const std::uint8_t> packet, const UdpAddress& from) {
    const ngtcp2_path path{{local_udp_.get(), local_udp_.length},
                           {const_cast<sockaddr*>(from.get()), from.length}, nullptr};
    connection.receive(path, packet, quic_now());
    touch(connection);
}

void EndpointImpl::touch(ServerConnection& connection) {
    if (connection.touched) return;
    connection.touched = true;
    touched_.push_back(&connection);
}

void EndpointImpl::cid_issued(ConnectionCore& connection, const ngtcp2_cid& cid) {
    // Holds because this host makes no other kind of connection.
    auto& server = static_cast<ServerConnection&>(connection);
    const CidKey key(cid);
    routes_[key] = &server;
    server.cids.push_back(key);
}

void EndpointImpl::cid_retired(ConnectionCore&, const ngtcp2_cid&) {
    // Kept routed until the connection is freed: a late packet on a retired
    // ID still meets its connection (or its closing packet), never a new one.
}

// Outside an event one posted, empty event serves all requests made before it runs: settling the
// touched list is all it is for.
void EndpointImpl::settle_later(ConnectionCore& connection) {
    touch(static_cast<ServerConnection&>(connection));
    if (in_event_ || settle_posted_) return;
    settle_posted_ = true;
    asio::post(context_, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        settle_posted_ = false;
        as_event([] {});
    });
}

void EndpointImpl::settle_touched() {
    const ngtcp2_tstamp now = quic_now();
    // closed() may touch others: the list may grow as it is walked.
    for (std::size_t i = 0; i < touched_.size(); ++i) {
        // The index stays good when the list grows and reallocates, which an iterator would not.
        if (touched_[i] == nullptr) continue;  // freed meanwhile
        ServerConnection& connection = *touched_[i];
        // Cleared before settle(), so that a request made during it puts the connection on the
        // list again for another turn.
        connection.touched = false;
        connection.settle(now);
        if (connection.phase() == ConnectionCore::Phase::gone) {
            free(connection);
            continue;
        }
        // Receiving, sending and expiring all can move the next expiry, so it is asked for after
        // settling.
        schedule(connection, connection.expiry());
    }
    touched_.clear();
    batch_.send();
    arm_timer();
    summarise_when_due(start_warnings_, log_held_back);
    if (stopping_ && connections_.empty()) finish_stop();
}

// Moves the connection's entry to a new time. For an entry at 500 now due at 700, the node is
// taken out under the old key, given the new one and put back; a set's key cannot be changed in
// place. The old time is needed for the lookup, so scheduled is overwritten only afterwards. A
// parked entry goes back in the same way.
void EndpointImpl::schedule(ServerConnection& connection, ngtcp2_tstamp due) {
    if (connection.scheduled_now && due == connection.scheduled) return;
    auto node = connection.scheduled_now ? expiries_.extract({connection.scheduled, &connection})
                                         : std::move(connection.parked);
    connection.scheduled = due;
    connection.scheduled_now = true;
    if (node.empty()) {
        expiries_.emplace(due, &connection);  // its first: the one allocation
        return;
    }
    node.value() = {due, &connection};
    expiries_.insert(std::move(node));
}

// Removes each pointer to the connection before destroying it. The caller must not use the
// reference afterwards.
void EndpointImpl::free(ServerConnection& connection) {
    for (const CidKey& key : connection.cids) {
        // A later connection may have taken over the ID, in which case the route is no longer ours
        // to remove.
        if (auto it = routes_.find(key); it != routes_.end() && it->second == &connection) routes_.erase(it);
    }
    if (connection.scheduled_now) expiries_.erase({connection.scheduled, &connection});
    for (auto& entry : touched_) {
        if (entry == &connection) entry = nullptr;
    }
    connections_.erase(&connection);
}

void EndpointImpl::arm_timer() {
    const ngtcp2_tstamp earliest = expiries_.empty() ? UINT64_MAX : expiries_.begin()->first;
    // Most useful when an event leaves the earliest expiry unchanged: the wait already running is
    // kept.
    if (earliest == timer_at_ || stopped_) return;
    timer_at_ = earliest;
    if (earliest == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    // Setting a new time cancels the wait in progress, whose handler then sees operation_aborted
    // and returns.
    timer_.expires_at(to_time_point(earliest));
    timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const error_code& ec) {
        if (alive.expired() || ec == asio::error::operation_aborted || stopped_) return;
        // The timer is no longer armed. Without this, an earliest expiry equal to the old one
        // would look armed already and never fire.
        timer_at_ = UINT64_MAX;
        as_event([this] { on_timer(); });
    });
}

// With entries at 100, 200 and 900 and the time at 250, the first two are expired and the third
// stays. Each entry is parked before expire() and goes back only when the connection is settled,
// so the loop ends even if a new expiry is already past.
void EndpointImpl::on_timer() {
    const ngtcp2_tstamp now = quic_now();
    while (!expiries_.empty() && expiries_.begin()->first <= now) {
        ServerConnection& connection = *expiries_.begin()->second;
        connection.parked = expiries_.extract(expiries_.begin());
        connection.scheduled_now = false;
        connection.expire(now);
        touch(connection);
    }
}

// Posted, so the state changes on the endpoint's own context. From then on no new connection is
// accepted; existing ones go on until the last is gone, which settle_touched() notices, or until
// the deadline.
void EndpointImpl::stop(std::chrono::steady_clock::time_point deadline, std::function<void()> done) {
    asio::post(context_, [this, alive = std::weak_ptr<bool>(alive_), deadline, done = std::move(done)]() mutable {
        if (alive.expired() || stopping_) return;
        stopping_ = true;
        stop_done_ = std::move(done);
        if (connections_.empty()) {
            finish_stop();
            return;
        }
        stop_timer_.expires_at(deadline);
        stop_timer_.async_wait([this, alive](const error_code& ec) {
            if (alive.expired() || ec || stopped_) return;
            // What the layer above has not closed by now goes without a word.
            as_event([this] {
                // Connections are freed only in the settling that follows, so the map does not
                // change under this loop. That settling also writes and sends the close packets,
                // which must happen before finish_stop() closes the socket.
                for (auto& [connection, owned] : connections_) {
                    connection->close(0, "");
                    touch(*connection);
                }
            });
            finish_stop();
        });
    });
}

// Reached from stop(), from its deadline and from settle_touched(); the flag lets only the first
// call through. It is set before the cancels so that handlers already queued return as well.
void EndpointImpl::finish_stop() {
    if (stopped_) return;
    stopped_ = true;
    error_code ignored;
    stop_timer_.cancel();
    timer_.cancel();
    socket_.close(ignored);
    connections_.clear();
    routes_.clear();
    expiries_.clear();
    touched_.clear();
    // Emptied before the call, so the callback runs once.
    if (stop_done_) std::exchange(stop_done_, {})();
}

Result<std::unique_ptr<Endpoint>> Endpoint::open(asio::io_context& context, const EndpointSettings& settings,
                                                 Acceptor& acceptor) {
    auto impl = std::make_unique<EndpointImpl>(context, settings, acceptor);
    // On failure the half-opened implementation is destroyed here, and its socket with it.
    if (auto opened = impl->open(); !opened) return std::move(opened).error();
    return std::unique_ptr<Endpoint>(new Endpoint(std::move(impl)));
}

Endpoint::Endpoint(std::unique_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}
Endpoint::~Endpoint() = default;

// The position in the list must equal each endpoint's worker index. Called before start(), since
// dispatch() reads the list without a lock.
void Endpoint::set_siblings(std::span<Endpoint* const> endpoints) {
    impl_->siblings_.assign(endpoints.begin(), endpoints.end());
}
void Endpoint::start() { impl_->start(); }
void Endpoint::stop(std::chrono::steady_clock::time_point deadline, std::function<void()> done) {
    impl_->stop(deadline, std::move(done));
}
// The address as bound, with the real port even when port 0 was asked for.
const SocketAddress& Endpoint::local_address() const { return impl_->local_; }
std::size_t Endpoint::connection_count() const { return impl_->connection_count(); }
const EndpointCounts& Endpoint::counts() const { return impl_->counts_; }

}  // namespace qm::quic
