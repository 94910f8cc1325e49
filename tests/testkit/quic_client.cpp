/*
 * Runs one QUIC client connection on an asio io_context, with ngtcp2 for the protocol and GnuTLS
 * for TLS. QuicClient is a thin front that forwards to QuicClientImpl, which owns the sockets, the
 * timer and the connection and acts as the connection's host. Each event, a readable socket, a due
 * timer or a posted request, feeds the connection and then ends in settle(), which sends the
 * batched packets and sets the next deadline. connect() has to succeed before anything else is
 * called, as it opens the first socket and hands over the ngtcp2 connection.
 */
#include "testkit/quic_client.hpp"

#include "transport/quic/connection_core.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qm::testkit {

using quic::ConnectionCore;
using quic::quic_now;
using quic::UdpAddress;

namespace {

// How many datagrams one recvmmsg() call can take.
constexpr std::size_t RECEIVE_SLOTS = 16;

// Clients' connection IDs never reach a server's worker routing: any first byte will do.
constexpr std::uint8_t CLIENT_CID_BYTE = 0xc1;

}  // namespace

// Adds a way back to the client, which the certificate callback needs: it is given only a TLS
// session and must reach the options from there.
class ClientConnection final : public ConnectionCore {
public:
    ClientConnection(quic::ConnectionHost& host, QuicClientImpl& client) : ConnectionCore(host), client(client) {}
    QuicClientImpl& client;
};

class QuicClientImpl final : public quic::ConnectionHost {
public:
    QuicClientImpl(asio::io_context& context, const QuicClientOptions& options)
        : context_(context), options_(options), timer_(context), connection_(*this, *this) {}
    ~QuicClientImpl() { *alive_ = false; }

    Result<void> connect(quic::ConnectionEvents& events);
    Result<void> migrate();

    quic::PacketBatch& batch() override { return batch_; }
    int socket_for(const ngtcp2_path& path) override;
    // Nothing here looks a connection up by its ID, since a client has a single connection and
    // sockets of its own, so there is no table to keep.
    void cid_issued(ConnectionCore&, const ngtcp2_cid&) override {}
    void cid_retired(ConnectionCore&, const ngtcp2_cid&) override {}
    void settle_later(ConnectionCore&) override;

    // Checks the server's leaf certificate as the options say.
    int verify(gnutls_session_t session);

    asio::io_context& context_;
    QuicClientOptions options_;
    asio::steady_timer timer_;
    ClientConnection connection_;
    std::optional<std::array<std::uint8_t, 32>> seen_sha256_;

private:
    // An open socket with its local address in two forms: `local` as the sockaddr that ngtcp2
    // paths point into, `local_address` for comparing ports and for the caller.
    struct Socket {
        std::unique_ptr<UdpSocket> socket;
        UdpAddress local;
        SocketAddress local_address;
    };
    Result<Socket> open_socket();
    void wait_readable(std::size_t index);
    void on_readable(std::size_t index);
    void settle();
    void arm_timer();
    ngtcp2_path path_of(const Socket& socket);

    // QuicClient reads the private sockets_ for local_address().
    friend class QuicClient;

    UdpAddress server_;
    std::vector<Socket> sockets_;  // the current one last
    quic::PacketBatch batch_;
    // Set while a handler runs that will end in settle(); settle_later() then has nothing to post.
    bool in_event_ = false;
    bool settle_posted_ = false;
    std::shared_ptr<gnutls_certificate_credentials_st> credentials_;
    // Handlers hold a weak_ptr to this and return once it has expired, because asio may still run
    // them after the client is destroyed.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    // Slots are one byte longer than the largest payload. A datagram that does not fit even so is
    // marked MSG_TRUNC and skipped.
    std::array<std::array<std::uint8_t, quic::MAX_UDP_PAYLOAD + 1>, RECEIVE_SLOTS> in_bytes_;
    std::array<sockaddr_storage, RECEIVE_SLOTS> in_from_;
    std::array<iovec, RECEIVE_SLOTS> in_vectors_;
    std::array<mmsghdr, RECEIVE_SLOTS> in_headers_;
};

// Called by GnuTLS during the handshake; a nonzero result makes the handshake fail. When both a
// hash and a CA file are given, the certificate has to pass both checks.
int QuicClientImpl::verify(gnutls_session_t session) {
    unsigned count = 0;
    const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
    if (chain == nullptr || count == 0) return -1;
    std::array<std::uint8_t, 32> digest{};
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, chain[0].data, chain[0].size, digest.data()) < 0) return -1;
    // Kept before judging, so the digest can be read even when the certificate is then refused.
    seen_sha256_ = digest;
    if (options_.certificate_sha256 && *options_.certificate_sha256 != digest) return -1;
    if (!options_.ca_file.empty()) {
        unsigned status = 0;
        // The return value tells whether the check could be made, `status` what it found; both
        // must be zero for the chain to pass.
        if (gnutls_certificate_verify_peers2(session, &status) < 0 || status != 0) return -1;
    }
    return 0;
}

Result<QuicClientImpl::Socket> QuicClientImpl::open_socket() {
    Socket made;
    made.socket = std::make_unique<UdpSocket>(context_);
    error_code ec;
    udp::endpoint server;
    // The raw address goes in before protocol() is asked, since that reads the family from it: an
    // IPv6 server gets an IPv6 socket.
    std::memcpy(server.data(), server_.get(), server_.length);
    server.resize(server_.length);
    made.socket->open(server.protocol(), ec);
    // Connected, so that the kernel names the local address a path needs.
    if (!ec) made.socket->connect(server, ec);
    if (!ec) made.socket->non_blocking(true, ec);
    if (ec) return Error(fmt::format("the QUIC client's socket: {}", ec.message()));
    const auto local = made.socket->local_endpoint(ec);
    if (ec) return Error(fmt::format("the QUIC client's address: {}", ec.message()));
    made.local.length = static_cast<socklen_t>(local.size());
    std::memcpy(&made.local.storage, local.data(), local.size());
    made.local_address = quic::from_sockaddr(made.local.get());
    return made;
}

// The path only points into `socket` and server_, so it must not be used after either has moved or
// gone. The const_cast is there because ngtcp2's address type takes a non-const pointer.
ngtcp2_path QuicClientImpl::path_of(const Socket& socket) {
    return {{const_cast<sockaddr*>(socket.local.get()), socket.local.length}, {server_.get(), server_.length}, nullptr};
}

// Finds the socket a packet must leave from by its local port, which changes with each migration.
// When no port matches, the newest socket is used.
int QuicClientImpl::socket_for(const ngtcp2_path& path) {
    const SocketAddress local = quic::from_sockaddr(path.local.addr);
    for (const Socket& s : sockets_) {
        if (s.local_address.port == local.port) return s.socket->native_handle();
    }
    return sockets_.back().socket->native_handle();
}

Result<void> QuicClientImpl::connect(quic::ConnectionEvents& events) {
    // Set before open_socket() and path_of(), which both read it.
    server_ = quic::to_udp_address(options_.server);
    auto socket = open_socket();
    if (!socket) return std::move(socket).error();
    sockets_.push_back(std::move(*socket));
    // The vectors are set up once, as the buffers never move; only the message headers are renewed
    // for each receive.
    for (std::size_t i = 0; i < RECEIVE_SLOTS; ++i) in_vectors_[i] = {in_bytes_[i].data(), in_bytes_[i].size()};

    gnutls_certificate_credentials_t raw = nullptr;
    if (const int rv = gnutls_certificate_allocate_credentials(&raw); rv < 0) return Error(gnutls_strerror(rv));
    credentials_.reset(raw, gnutls_certificate_free_credentials);
    if (!options_.ca_file.empty()) {
        if (const int rv = gnutls_certificate_set_x509_trust_file(raw, options_.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
            rv < 0) {
            return Error(fmt::format("{}: {}", options_.ca_file, gnutls_strerror(rv)));
        }
    }
    // The callback gets no user pointer, so it goes from the session to ngtcp2's connection
    // reference and on to the client. The void pointer is turned back into a ConnectionCore first
    // and only then cast down to the derived class.
    gnutls_certificate_set_verify_function(raw, [](gnutls_session_t session) {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        auto* connection = static_cast<ClientConnection*>(static_cast<ConnectionCore*>(ref->user_data));
        return connection->client.verify(session);
    });

    gnutls_session_t tls = nullptr;
    if (const int rv = gnutls_init(&tls, GNUTLS_CLIENT); rv < 0) return Error(gnutls_strerror(rv));
    const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(options_.alpn.data()),
                              static_cast<unsigned>(options_.alpn.size())};
    // The first failing step leaves its code in rv and the later ones are skipped, so one check
    // below frees the session and reports the cause.
    int rv = gnutls_priority_set_direct(tls, quic::TLS_PRIORITY, nullptr);
    if (rv == 0) rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, raw);
    if (rv == 0) rv = gnutls_alpn_set_protocols(tls, &alpn, 1, 0);
    if (rv == 0) {
        rv = gnutls_server_name_set(tls, GNUTLS_NAME_DNS, options_.server_name.data(), options_.server_name.size());
    }
    if (rv == 0) rv = ngtcp2_crypto_gnutls_configure_client_session(tls);
    if (rv != 0) {
        gnutls_deinit(tls);
        return Error(fmt::format("the QUIC client's TLS session: {}", gnutls_strerror(rv)));
    }

    ngtcp2_settings settings;
    // One option sets both limits.
    const quic::QuicLimits limits{options_.idle_timeout, options_.idle_timeout};
    quic::default_settings(settings, limits);
    ngtcp2_transport_params params;
    quic::default_transport_params(params, limits);
    ngtcp2_cid dcid = quic::random_cid(0);
    // The client makes up the server's first connection ID. The length and bytes from random_cid()
    // are replaced by 18 random bytes, within the 8 to 20 that QUIC version 1 allows here.
    dcid.datalen = 18;
    (void)gnutls_rnd(GNUTLS_RND_NONCE, dcid.data, dcid.datalen);
    const ngtcp2_cid scid = quic::random_cid(CLIENT_CID_BYTE);
    const ngtcp2_path path = path_of(sockets_.back());
    ngtcp2_conn* conn = nullptr;
    rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &ConnectionCore::callbacks(true),
                                &settings, &params, nullptr, static_cast<ConnectionCore*>(&connection_));
    if (rv != 0) {
        gnutls_deinit(tls);
        return Error(fmt::format("the QUIC client's connection: {}", ngtcp2_strerror(rv)));
    }
    // GnuTLS stores only a pointer to the credentials, so they must last as long as the session
    // that uses them.
    connection_.hold(credentials_);
    // Until this call the error paths above have to free `tls` themselves; after it this function
    // frees neither `tls` nor `conn`.
    connection_.adopt(conn, tls, options_.server, CLIENT_CID_BYTE);
    connection_.set_events(events);
    wait_readable(0);
    // Sends the first packet and starts the timer; without it nothing would happen until the
    // server spoke.
    settle();
    return {};
}

// The new socket joins the list only after ngtcp2 accepts the move, so a refused migration leaves
// the current socket last. Older sockets stay open and are still read, for packets that arrive on
// the old path.
Result<void> QuicClientImpl::migrate() {
    auto socket = open_socket();
    if (!socket) return std::move(socket).error();
    const ngtcp2_path path = path_of(*socket);
    // Refused (no connection ID of the server's to spare yet): the socket goes.
    if (const int rv = ngtcp2_conn_initiate_migration(connection_.native(), &path, quic_now()); rv != 0) {
        return Error(fmt::format("migration: {}", ngtcp2_strerror(rv)));
    }
    sockets_.push_back(std::move(*socket));
    wait_readable(sockets_.size() - 1);
    settle();
    return {};
}

// Each wait covers one wakeup and is renewed until the connection has reported its close. The
// handler takes an index because the vector may move its elements when a migration adds one.
void QuicClientImpl::wait_readable(std::size_t index) {
    sockets_[index].socket->async_wait(udp::socket::wait_read,
                                       [this, index, alive = std::weak_ptr<bool>(alive_)](const error_code& ec) {
                                           if (alive.expired() || ec) return;
                                           on_readable(index);
                                           if (!connection_.told_closed()) wait_readable(index);
                                       });
}

// Drains the socket in batches and settles once at the end, so that replies to many datagrams go
// out together.
void QuicClientImpl::on_readable(std::size_t index) {
    in_event_ = true;
    const Socket& socket = sockets_[index];
    for (;;) {
        for (std::size_t i = 0; i < RECEIVE_SLOTS; ++i) {
            // The kernel writes the name length and flags back into the header, so each round
            // starts from fresh ones.
            in_headers_[i] = {};
            in_headers_[i].msg_hdr.msg_name = &in_from_[i];
            in_headers_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            in_headers_[i].msg_hdr.msg_iov = &in_vectors_[i];
            in_headers_[i].msg_hdr.msg_iovlen = 1;
        }
        const int count =
            ::recvmmsg(socket.socket->native_handle(), in_headers_.data(), RECEIVE_SLOTS, MSG_DONTWAIT, nullptr);
        if (count <= 0) break;
        const ngtcp2_path path = path_of(socket);
        for (int i = 0; i < count; ++i) {
            if ((in_headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
            connection_.receive(path, {in_bytes_[i].data(), in_headers_[i].msg_len}, quic_now());
        }
        // A batch that is not full means the socket was empty: 16 and then 5 datagrams take two
        // calls, while exactly 16 take a second call that finds nothing.
        if (static_cast<std::size_t>(count) < RECEIVE_SLOTS) break;
    }
    settle();
    in_event_ = false;
}

// The order matters: the connection writes its packets into the batch, the batch is sent, and the
// deadline is read last because sending may have changed it.
void QuicClientImpl::settle() {
    connection_.settle(quic_now());
    batch_.send();
    arm_timer();
}

// Requests made during an event are covered by the settle() that ends it. Outside one, the first
// request posts a settle and further ones add nothing until it has run.
void QuicClientImpl::settle_later(ConnectionCore&) {
    if (in_event_ || settle_posted_) return;
    settle_posted_ = true;
    asio::post(context_, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        settle_posted_ = false;
        in_event_ = true;
        settle();
        in_event_ = false;
    });
}

void QuicClientImpl::arm_timer() {
    // A connection that is gone has no deadline left to serve.
    if (connection_.phase() == ConnectionCore::Phase::gone) {
        timer_.cancel();
        return;
    }
    const ngtcp2_tstamp due = connection_.expiry();
    // ngtcp2's value for no deadline at all.
    if (due == UINT64_MAX) return;
    // The deadline is read as nanoseconds on steady_clock, so quic_now() must count on that clock
    // too. Setting a new time cancels the pending wait, whose handler then returns on its error
    // code.
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
    timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const error_code& ec) {
        if (alive.expired() || ec) return;
        in_event_ = true;
        connection_.expire(quic_now());
        settle();
        in_event_ = false;
    });
}

Result<std::unique_ptr<QuicClient>> QuicClient::connect(asio::io_context& context, const QuicClientOptions& options,
                                                        quic::ConnectionEvents& events) {
    // Kept on the heap so that its address, which the handlers capture, stays the same when
    // ownership passes to the QuicClient.
    auto impl = std::make_unique<QuicClientImpl>(context, options);
    if (auto connected = impl->connect(events); !connected) return std::move(connected).error();
    // Plain new, as make_unique cannot reach the private constructor.
    return std::unique_ptr<QuicClient>(new QuicClient(std::move(impl)));
}

QuicClient::QuicClient(std::unique_ptr<QuicClientImpl> impl) : impl_(std::move(impl)) {}
// Defined here because the header only declares QuicClientImpl, and unique_ptr needs the whole
// type to delete it.
QuicClient::~QuicClient() = default;

Result<quic::StreamId> QuicClient::open_bidi_stream() { return impl_->connection_.open_bidi_stream(); }
Result<void> QuicClient::migrate() { return impl_->migrate(); }
// Refers into sockets_, which a successful migrate() may reallocate; copy the address to compare
// it across a migration.
const SocketAddress& QuicClient::local_address() const { return impl_->sockets_.back().local_address; }
bool QuicClient::is_closed() const { return impl_->connection_.told_closed(); }
// Empty until the handshake has reached the certificate.
std::optional<std::array<std::uint8_t, 32>> QuicClient::server_certificate_sha256() const {
    return impl_->seen_sha256_;
}

void QuicClient::set_events(quic::ConnectionEvents& events) { impl_->connection_.set_events(events); }
const SocketAddress& QuicClient::peer() const { return impl_->connection_.peer(); }
Result<quic::StreamId> QuicClient::open_uni_stream() { return impl_->connection_.open_uni_stream(); }
Result<void> QuicClient::write_stream(quic::StreamId id, std::span<const std::uint8_t> data, bool fin) {
    return impl_->connection_.write_stream(id, data, fin);
}
std::size_t QuicClient::unacknowledged_stream_bytes() const {
    return impl_->connection_.unacknowledged_stream_bytes();
}
void QuicClient::reset_stream(quic::StreamId id, std::uint64_t app_error) {
    impl_->connection_.reset_stream(id, app_error);
}
quic::DatagramSent QuicClient::send_datagram(std::span<const std::span<const std::uint8_t>> parts) {
    return impl_->connection_.send_datagram(parts);
}
std::size_t QuicClient::max_datagram_payload() const { return impl_->connection_.max_datagram_payload(); }
void QuicClient::ping() { impl_->connection_.ping(); }
void QuicClient::close(std::uint64_t app_error, std::string_view reason) {
    impl_->connection_.close(app_error, reason);
}
void QuicClient::flush() { impl_->connection_.flush(); }

}  // namespace qm::testkit
