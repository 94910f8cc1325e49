/*
 * Drives WebSocket connections from one epoll set: opens them within a window, moves each through
 * its states as events arrive, and closes them. Events carry an index into conns_; on_event picks
 * the step by state, and on_input hands what was read to the parsers, then flushes the output they
 * queued. The connections share one scratch buffer, so bytes a read leaves unparsed are kept in
 * the connection's own carry. A send or a read can end in drop(), so code that goes on afterwards
 * checks the state again.
 */
#include "client.hpp"

#include "tls_client.hpp"

#include "testkit/ws_frames.hpp"

#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace loadgen {

Client::Client(std::uint16_t bridge_port, std::uint16_t echo_port, Processes processes, EchoServer& echo, SSL_CTX* tls)
    : bridge_port_(bridge_port), echo_port_(echo_port), processes_(processes), echo_(echo), tls_(tls) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) fail_errno("epoll_create1");
    scratch_.resize(256 * 1024);
    conns_.reserve(20'000);
    rng_.s = now_ns() | 1;
}

Client::~Client() {
    // SSL_free takes null, which is what plain and dropped connections hold here.
    for (Conn& c : conns_) ::SSL_free(c.ssl);
}

Snapshot Client::snapshot() const {
    // The front's CPU time is part of the second field's total and is also reported alone.
    const double front = front_cpu_seconds(processes_);
    return {now_ns(), process_cpu_seconds(processes_.bridge) + front, front, thread_cpu_seconds(),
            echo_.cpu_seconds()};
}

// Starts count connections, at most window of them unfinished at a time, and polls until each has
// opened or failed. Ids are appended even for connections that fail later; close_all can take them
// because drop() ignores a closed one.
OpenResult Client::open(std::size_t count, std::size_t window, double limit_s, std::vector<std::uint32_t>& ids) {
    OpenResult r;
    const Snapshot a = snapshot();
    const std::uint64_t deadline = a.wall_ns + static_cast<std::uint64_t>(limit_s * 1e9);
    opened_ = failed_ = 0;
    std::size_t started = 0;
    // Goes up in start_connect and down in on_text or drop(). With a window of 100, each
    // connection that opens or fails makes room for the next one.
    in_progress_ = 0;
    std::vector<epoll_event> events(1024);
    std::size_t progress = 0;
    std::uint64_t last_progress = a.wall_ns;
    while (opened_ + failed_ < count) {
        const std::uint64_t now = now_ns();
        // A change in the sum is progress: going from 300 opened and 2 failed to 303 in total
        // restarts the five seconds.
        if (opened_ + failed_ != progress) {
            progress = opened_ + failed_;
            last_progress = now;
        }
        // A bridge out of descriptors stops answering without refusing.
        if (now >= deadline || now - last_progress > 5 * NS_PER_S) break;
        while (in_progress_ < window && started < count) {
            if (auto id = start_connect(); id >= 0) ids.push_back(static_cast<std::uint32_t>(id));
            ++started;
        }
        // The 10 ms limit brings the loop back to its time checks even when no event arrives.
        poll(events, 10);
    }
    r.w = Window::between(a, snapshot());
    r.opened = opened_;
    r.failed = count - opened_;  // unfinished at the limit count as failed
    return r;
}

void Client::close_all(std::vector<std::uint32_t>& ids) {
    for (auto id : ids) drop(conns_[id], false);
    ids.clear();
}

// Sends a close frame and polls until the connection has closed or the time is up. True needs both
// the peer's close frame and the end of the stream; whatever the outcome, the connection is
// dropped on return.
bool Client::close_gracefully(std::uint32_t id, double limit_s) {
    Conn& c = conns_[id];
    if (c.state != State::open) return false;
    const std::string normal = testkit::close_payload(1000);
    testkit::append_masked_frame(c.out, testkit::FIN | testkit::OP_CLOSE, normal.data(), normal.size(), rng_.mask_key());
    // Set ahead of flush(), which may drop the connection; assigned afterwards it would overwrite
    // the closed state.
    c.state = State::closing;
    c.close_seen = c.end_seen = false;
    pace();
    flush(c, id);
    const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(limit_s * 1e9);
    std::vector<epoll_event> events(16);
    while (c.state != State::closed && now_ns() < deadline) poll(events, 5);
    const bool done = c.state == State::closed && c.close_seen && c.end_seen;
    drop(c, false);
    return done;
}

// Returns the index in conns_, or -1. Both -1 paths count in failed_, without which open() would
// wait for a connection that never comes; only the second has taken a place in in_progress_, and
// drop() gives it back.
int Client::start_connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ++failed_;
        return -1;
    }
    const int one = 1;
    // A browser sends each message at once; so do we.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Slots are only appended here, so the size is the index the new one gets. Growth can move the
    // Conn objects, so callers must not hold a reference to one across this call.
    const auto id = static_cast<std::uint32_t>(conns_.size());
    Conn& c = conns_.emplace_back();
    c.fd = fd;
    c.state = State::connecting;
    ++in_progress_;
    sockaddr_in to = loopback(bridge_port_);
    epoll_event ev{};
    ev.data.u32 = id;
    // The socket turns writable or reports an error once the connect has finished; on_event then
    // reads the outcome.
    ev.events = EPOLLOUT;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) fail_errno("epoll_ctl add");
    pace();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) {
        drop(c, true);
        return -1;
    }
    return static_cast<int>(id);
}

// The hook is optional. It runs ahead of connects, upgrade requests, hellos, single requests and
// closes, but not in restart() or on_binary(). Callers hold a reference into conns_ across it, so
// a hook must not open connections.
void Client::pace() {
    if (pace_) pace_();
}

void Client::poll(std::vector<epoll_event>& events, int timeout_ms) {
    const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout_ms);
    for (int i = 0; i < n; ++i) on_event(events[i].data.u32, events[i].events);
}

void Client::on_event(std::uint32_t id, std::uint32_t events) {
    Conn& c = conns_[id];
    switch (c.state) {
        case State::closed: return;
        case State::connecting: {
            int err = 0;
            socklen_t len = sizeof(err);
            ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) return drop(c, true);
            if (tls_ != nullptr) return start_tls(c, id);
            send_upgrade_request(c, id);
            return;
        }
        case State::tls_handshaking: return continue_tls(c, id);
        default:
            if (events & EPOLLOUT) flush(c, id);
            // flush() may just have dropped the connection. Errors and hang-ups take the read path
            // too, where the read comes upon the error or the end of the stream.
            if (c.state != State::closed && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) on_readable(c, id);
    }
}

void Client::set_events(Conn& c, std::uint32_t id, std::uint32_t events) {
    epoll_event ev{};
    ev.data.u32 = id;
    ev.events = events;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
}

void Client::start_tls(Conn& c, std::uint32_t id) {
    c.ssl = bench::tls_start(tls_, c.fd);
    if (c.ssl == nullptr) return drop(c, true);
    c.state = State::tls_handshaking;
    continue_tls(c, id);
}

void Client::continue_tls(Conn& c, std::uint32_t id) {
    switch (bench::tls_handshake(c.ssl)) {
        case bench::TlsStep::done:
            ++tls_handshakes_;
            if (bench::tls_resumed(c.ssl)) ++tls_resumed_;
            if (tls_description_.empty()) tls_description_ = bench::tls_description(c.ssl);
            return send_upgrade_request(c, id);
        case bench::TlsStep::want_read: return set_events(c, id, EPOLLIN);
        case bench::TlsStep::want_write: return set_events(c, id, EPOLLIN | EPOLLOUT);
        default:
            // Only the first three failures are printed; later ones are just counted.
            if (++tls_failures_ <= 3)
                std::fprintf(stderr, "loadgen: TLS handshake failed: %s\n", bench::tls_failure(c.ssl).c_str());
            return drop(c, true);
    }
}

// Ends a connection and settles the counts. A second call does nothing, so in_progress_ and
// failed_ move at most once per connection. The failed flag matters only before the connection has
// opened, because on_text has already taken an open one out of in_progress_.
void Client::drop(Conn& c, bool failed) {
    if (c.state == State::closed) return;
    if (c.state != State::open && c.state != State::closing) {
        --in_progress_;
        if (failed) ++failed_;
    }
    ::SSL_free(c.ssl);  // no close_notify: the stream just ends, as over ws
    c.ssl = nullptr;
    ::close(c.fd);  // also leaves the epoll set
    c.fd = -1;
    c.state = State::closed;
    c.carry = {};
    c.out = {};
}

// Sends what the socket accepts and keeps the rest in order. If it takes 600 of 1000 bytes, the
// last 400 stay in c.out and EPOLLOUT is requested, so that on_event calls here again.
void Client::flush(Conn& c, std::uint32_t id) {
    std::size_t done = 0;
    while (done < c.out.size()) {
        if (c.ssl != nullptr) {
            std::size_t n = 0;
            const auto step = bench::tls_write(c.ssl, c.out.data() + done, c.out.size() - done, n);
            done += n;
            if (step == bench::TlsStep::done) continue;
            if (step == bench::TlsStep::want_write || step == bench::TlsStep::want_read) break;
            return drop(c, true);
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        const ssize_t n = ::send(c.fd, c.out.data() + done, c.out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        return drop(c, true);
    }
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(done));
    const bool want = !c.out.empty();
    // epoll_ctl runs only when the need changes, which relies on want_out agreeing with the
    // registered events.
    if (want != c.want_out) {
        c.want_out = want;
        set_events(c, id, want ? (EPOLLIN | EPOLLOUT) : EPOLLIN);
    }
}

void Client::on_readable(Conn& c, std::uint32_t id) {
    if (c.ssl == nullptr) return on_input(c, id);
    // Records the session read ahead are not the socket's to report again.
    for (int turn = 0; turn < 16; ++turn) {
        on_input(c, id);
        if (c.state == State::closed || !bench::tls_has_buffered_input(c.ssl)) break;
    }
}

// Reads in behind the carried bytes and returns how many are new. Zero means there is nothing to
// parse: no data yet, or the connection was dropped.
std::size_t Client::read_input(Conn& c, std::size_t carried) {
    u8* into = scratch_.data() + carried;
    const std::size_t room = scratch_.size() - carried;
    if (c.ssl == nullptr) {
        // One read per readiness: epoll reports the socket again if more is there.
        const ssize_t n = ::recv(c.fd, into, room, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        // Zero bytes is the orderly end of the stream. A reset also drops the connection, but
        // leaves end_seen false.
        c.end_seen = n == 0;
        if (n <= 0) drop(c, true);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    std::size_t got = 0;
    while (got < room) {
        std::size_t n = 0;
        const auto step = bench::tls_read(c.ssl, into + got, room - got, n);
        got += n;
        if (step == bench::TlsStep::done) {
            if (!bench::tls_has_buffered_input(c.ssl)) break;
            continue;
        }
        if (step == bench::TlsStep::want_read || step == bench::TlsStep::want_write) break;
        // The end comes again with the next read once what came before is parsed.
        if (got == 0) drop(c, true);
        break;
    }
    return got;
}

// Puts the old tail and the new bytes side by side and parses them as one run. With 150 carried
// and 1000 read, len is 1150; if the parsers use 1100, the last 50 become the new carry.
void Client::on_input(Conn& c, std::uint32_t id) {
    const std::size_t carried = c.carry.size();
    std::memcpy(scratch_.data(), c.carry.data(), carried);
    const std::size_t n = read_input(c, carried);
    // carry has not been touched yet, so a read that brings nothing loses nothing.
    if (n == 0 || c.state == State::closed) return;
    const std::size_t len = carried + n;
    std::size_t used = 0;
    if (c.state == State::upgrading) used = parse_upgrade_response(c, id, len);
    // The state is tested afresh because the first frames may arrive in the same read as the
    // upgrade response; they then start at used.
    if (c.state == State::awaiting_reply || c.state == State::open || c.state == State::closing)
        used += parse_frames(c, id, used, len);
    if (c.state == State::closed) return;
    c.carry.assign(scratch_.begin() + static_cast<std::ptrdiff_t>(used),
                   scratch_.begin() + static_cast<std::ptrdiff_t>(len));
    // Pongs and follow-up requests are only queued during parsing and go out together here.
    if (!c.out.empty()) flush(c, id);
}

}  // namespace loadgen
