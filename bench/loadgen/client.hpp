// The WebSocket clients: one thread drives every connection through epoll
// (connect, TLS, upgrade, hello, traffic, close), with the test kit's framing.
#pragma once

#include "common.hpp"
#include "echo_server.hpp"
#include "proc_readings.hpp"
#include "statistics.hpp"

#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace loadgen {

// xorshift64*: masking keys need to be unpredictable to proxies, not secret.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 2685821657736338717ULL;
    }
    std::uint32_t mask_key() { return static_cast<std::uint32_t>(next()); }
};

// The example of RFC 6455 section 1.3 and a masked frame read back: a fault
// in the framing would otherwise show only as refused handshakes.
bool client_codec_self_check();

enum class State : u8 { connecting, tls_handshaking, upgrading, awaiting_reply, open, closing, closed };

struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;  // over wss only; freed when the connection is dropped
    State state = State::closed;
    bool want_out = false;
    bool close_seen = false;       // the server's close frame, while closing
    bool end_seen = false;         // the end of the server's stream (not a reset)
    std::uint8_t copies_seen = 0;  // of the answer to expect_seq
    std::uint32_t next_seq = 0;    // of the next request
    std::uint32_t expect_seq = 0;  // of the next answer: they come back in order
    std::uint32_t outstanding = 0;
    std::uint64_t last_progress = 0;
    std::string accept;        // the digest the 101 must carry
    std::vector<u8> carry;     // an incomplete frame or header kept for the next read
    std::vector<u8> out;       // bytes the socket has not taken yet
};

// Each traffic phase ends at its time limit or after this many round trips.
constexpr std::uint64_t MAX_ROUND_TRIPS = 5'000'000;
// Silence after which everything in flight on a connection counts as lost.
constexpr std::uint64_t STALL_NS = NS_PER_S;

// Layout of the UDP payload: [seq u32][sent at u64 ns][connection u32][filler].
constexpr std::size_t STAMP_BYTES = 16;

class Client {
public:
    // Over wss when `tls` is given.
    Client(std::uint16_t bridge_port, std::uint16_t echo_port, Processes processes, EchoServer& echo,
           SSL_CTX* tls = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Snapshot snapshot() const;

    // Runs before each connect and each message this client sends.
    void set_pace(std::function<void()> pace) { pace_ = std::move(pace); }

    // What the first TLS handshake agreed on; empty over ws.
    const std::string& tls_description() const { return tls_description_; }
    // TLS handshakes completed, and how many of them resumed a session.
    std::size_t tls_handshakes() const { return tls_handshakes_; }
    std::size_t tls_resumed() const { return tls_resumed_; }

    // Opens `count` connections through upgrade and handshake, at most
    // `window` at a time; returns when all are done or failed, or at the limit.
    OpenResult open(std::size_t count, std::size_t window, double limit_s, std::vector<std::uint32_t>& ids);
    void close_all(std::vector<std::uint32_t>& ids);

    // The close handshake as a browser does it: a close frame (1000), then
    // the server's close and the end of its stream are awaited. False when
    // either is missing at the limit, or the stream was reset; the socket is
    // closed either way.
    bool close_gracefully(std::uint32_t id, double limit_s);

    // Ping-pong over the bridge: each connection keeps `inflight` requests
    // outstanding; the echo answers each with `copies` datagrams.
    TrafficResult traffic(const std::vector<std::uint32_t>& ids, int inflight, std::size_t payload, int copies,
                          double warmup_s, double duration_s);

    // One echoed round trip on each connection, at most `window` of them in
    // flight: an idle connection's memory is read once it has relayed, since
    // what a relay allocates may stay with the connection. Returns how many
    // connections had their answer; a lost one is asked again after a second.
    std::size_t round_trip_each(const std::vector<std::uint32_t>& ids, std::size_t window, double limit_s);

    // One 64 B round trip on one connection, never asked again: false when
    // its answer is not in, intact, within the limit.
    bool round_trip(std::uint32_t id, double limit_s);

    // The floor: the same ping-pong straight to the echo, no bridge.
    TrafficResult direct_udp(std::size_t payload, double warmup_s, double duration_s);

private:
    // Returns the connection's index, or -1 when it failed at once.
    int start_connect();
    void pace();
    void poll(std::vector<epoll_event>& events, int timeout_ms);
    void on_event(std::uint32_t id, std::uint32_t events);
    void set_events(Conn& c, std::uint32_t id, std::uint32_t events);
    void start_tls(Conn& c, std::uint32_t id);
    void continue_tls(Conn& c, std::uint32_t id);
    void send_upgrade_request(Conn& c, std::uint32_t id);
    void send_hello(Conn& c, std::uint32_t id);
    void drop(Conn& c, bool failed);
    void flush(Conn& c, std::uint32_t id);
    void on_readable(Conn& c, std::uint32_t id);

    // What one read brings, or for TLS the records at hand: 0 when there is
    // nothing yet; the connection is dropped once its stream has ended.
    std::size_t read_input(Conn& c, std::size_t carried);
    void on_input(Conn& c, std::uint32_t id);
    std::size_t parse_upgrade_response(Conn& c, std::uint32_t id, std::size_t len);
    std::size_t parse_frames(Conn& c, std::uint32_t id, std::size_t pos, std::size_t len);
    void on_text(Conn& c, const u8* body, std::size_t size);
    void on_binary(Conn& c, std::uint32_t id, const u8* body, std::size_t size);
    void set_traffic(int inflight, std::size_t payload, int copies);

    // One request, whatever was in flight before written off.
    void ask_once(Conn& c, std::uint32_t id, std::uint64_t now);

    // Forgets whatever the connection has in flight and fills its window anew.
    void restart(Conn& c, std::uint32_t id, std::uint64_t now);
    void queue_request(Conn& c, std::uint32_t id);

    // Losing every answer in flight leaves no later one to reveal the gap.
    void rescue_stalled(const std::vector<std::uint32_t>& ids, std::uint64_t now);

    // Lets the answers still in flight arrive so that the next phase starts clean.
    void drain(const std::vector<std::uint32_t>& ids);

    int ep_ = -1;
    std::uint16_t bridge_port_, echo_port_;
    Processes processes_;
    EchoServer& echo_;
    SSL_CTX* tls_;
    std::string tls_description_;
    std::size_t tls_handshakes_ = 0, tls_resumed_ = 0, tls_failures_ = 0;
    std::vector<Conn> conns_;
    std::vector<u8> scratch_;
    Rng rng_{};
    std::size_t opened_ = 0, failed_ = 0, in_progress_ = 0;
    // The current traffic phase.
    std::size_t payload_ = STAMP_BYTES;
    std::vector<u8> template_;
    int copies_ = 1;
    std::uint32_t inflight_ = 1;
    bool sending_ = false, measuring_ = false;
    TrafficResult result_;
    std::function<void()> pace_;
};

}  // namespace loadgen
