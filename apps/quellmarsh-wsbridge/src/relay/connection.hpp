#pragma once

#include "base/repeated_warning.hpp"
#include "relay/client_stream.hpp"
#include "relay/loop_data.hpp"
#include "relay/resolve.hpp"
#include "relay/route.hpp"
#include "websocket/tls_context.hpp"
#include "websocket/upgrade_request.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qm {

struct ClientHello;

// One accepted connection from its upgrade to its closing line. It owns all
// the connection holds (the client stream, the UDP socket, the route and,
// through its frame reader, its share of the input budget) and lives on the
// thread of its socket's worker, where it must be made, with that worker's
// LoopData: it keeps itself in the worker's open connections while it exists.
class Connection {
public:
    enum class Phase : std::uint8_t {
        upgrading,    // reading the upgrade request and answering it
        handshaking,  // the hello, its checks, the host lookup and the reply
        relaying,     // both forwarding halves run
        draining,     // stopped while relaying: the close waits behind output the client has yet to read
        ended,        // the outcome is settled and the closing line written
    };

    // With a TLS context, the connection speaks TLS first, with the
    // certificate current when it was accepted; none: plain ws.
    Connection(TcpSocket socket, const tcp::endpoint& peer, LoopData& loop,
               std::shared_ptr<const TlsServerContext> tls = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Every phase in turn, then the closing line; returns the outcome that
    // line shows. Never throws. The connection must outlive it.
    Awaitable<Result<void>> run();

    // A graceful stop: no new work, a close with 1001 once upgraded; the
    // stream ends at once unless relayed output still waits for the client
    // (then the connection drains). Its closing line gives the stop as the reason.
    void stop();
    // The stop's grace period is over: the stream ends now and the closing
    // line is written now; the wait for a host lookup, which cannot be
    // interrupted, is abandoned.
    void cut_off();

    Phase phase() const { return phase_; }

private:
    friend class OpenConnections;
    using Clock = WorkerClock::Clock;
    enum class Timeout : std::uint8_t { none, handshake, idle };

    bool has_deadlines() const { return loop_.shared.policy->has_deadlines(); }
    // From the worker's sweep: ends the handshake or an idle relay that has
    // run out of time, or pings a client that has gone quiet.
    void check_deadlines(Clock::time_point now);
    void time_out(Timeout timeout);
    // The error a timed-out connection ends with, in the phase it timed out in.
    Error timeout_error() const;

    // Upgrade, hello, lookup and reply, leaving the route in route_, or why
    // there is none. A frame of its own, released before the connection
    // settles down to relay.
    Awaitable<Result<void>> establish();
    // The TLS handshake, after any PROXY header: the rest goes through TLS.
    Awaitable<Result<void>> secure();
    // The PROXY protocol header: its source becomes the peer.
    Awaitable<Result<void>> take_proxy_header();
    // A trusted proxy's word on whose request it forwards, or why the proxy
    // stays the peer.
    Result<void> name_client(const UpgradeRequest& request);
    // From now on the connection goes by `peer` in its lines.
    void rename(log::Peer peer);
    // A place under the per-address limit, or why there is none.
    std::optional<Error> take_address_place();
    // The accepted line: once the connection is let in, or before its first
    // other line, and never for a refusal held back with a flood of them.
    void announce();
    // A failure before the upgrade in `stage`, unless the client ended its
    // stream before its first byte: that is counted apart, its closing line at debug.
    void count_failure(HandshakeStage stage, bool nothing_came);
    // An error before the upgrade, as the closing line gives it.
    Error failed_before_upgrade(Error error, std::string_view step) const;
    Awaitable<Result<void>> upgrade(const UpgradeRequest& request);
    Awaitable<Result<void>> handshake();
    Awaitable<Result<Route>> read_route();
    Awaitable<Result<ClientHello>> read_hello();
    // The server's address: a literal at once, a name by its lookup, while
    // the client is watched so that the wait ends as soon as it leaves.
    Awaitable<Result<asio::ip::address>> find_server(const std::string& host, std::uint16_t login_port);
    struct ClientWatch;
    void watch_client(const std::shared_ptr<ClientWatch>& watch);
    void on_client_during_lookup(error_code ec, const std::shared_ptr<ClientWatch>& watch);
    Result<void> open_udp_socket();

    // The two forwarding halves side by side until the first one ends.
    Awaitable<Result<void>> relay();
    Awaitable<Result<void>> forward_ws_to_udp();
    void finish_half(const char* name, Result<void> outcome);
    // Game server to client, driven by readiness callbacks rather than a
    // coroutine, so that an idle connection holds no more than its pending
    // wait for this half.
    void wait_for_datagrams();
    void wait_for_client();
    void on_datagrams(const error_code& ec);
    void on_client_writable(const error_code& ec);

    // The one path that reads from the client, for the hello and the relay alike.
    Awaitable<ClientRead> read_client();

    void write_closing_line(const Result<void>& outcome);

    LoopData& loop_;
    // As log lines name it: the TCP peer, until a PROXY header or a trusted
    // proxy says who the client is.
    log::Peer peer_;
    // The TCP peer, which the accepted line names, while that line waits for
    // the place of a client whose address came later.
    log::Peer tcp_peer_;
    // The client's address, by which it is trusted or counted.
    asio::ip::address client_ip_;
    std::optional<AddressKey> counted_as_;
    const std::shared_ptr<const TlsServerContext> tls_;
    ClientStream client_;
    UdpSocket udp_;
    Route route_;

    Phase phase_ = Phase::upgrading;
    Timeout timed_out_ = Timeout::none;
    bool stopped_ = false;
    bool line_written_ = false;
    bool announced_ = false;
    bool closed_before_request_ = false;
    // A refusal summarised with others: neither its accepted nor its closing line goes out.
    bool lines_held_back_ = false;

    // Until relaying, when the connection was accepted; then when the client
    // was last heard from (on the sweep's coarse clock).
    Clock::time_point since_;
    Clock::time_point pinged_;
    PendingLookup lookup_;
    RepeatedWarning drop_warnings_;

    // The race of the two halves: the first to finish closes both sockets,
    // and the connection waits here for the other before it releases anything.
    int halves_running_ = 0;
    const char* winner_ = nullptr;
    Result<void> outcome_;
    asio::steady_timer halves_done_;

    // Links in the worker's OpenConnections.
    Connection* prev_ = nullptr;
    Connection* next_ = nullptr;
};

// Makes and runs a connection on its socket's worker, from any thread; it
// lives until it has ended.
void spawn_connection(TcpSocket socket, const tcp::endpoint& peer, LoopData& loop,
                      std::shared_ptr<const TlsServerContext> tls = {});

}  // namespace qm
