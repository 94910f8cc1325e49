/*
 * Measures round trips to the echo server, through the bridge or straight over UDP. set_traffic
 * fixes the payload, copies and in-flight count and clears result_, so it comes before any
 * request; queue_request stamps a sequence number and time into each one, and on_binary matches
 * the answers against them. Two shared flags steer on_binary: sending_ makes a finished round trip
 * queue the next request, and measuring_ makes it count. Requests without an answer are written
 * off by a newer answer or after a stall.
 */
#include "client.hpp"

#include "testkit/ws_frames.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace loadgen {

// Keeps inflight requests going on each open connection, first for the warm-up, then for the
// measured time. The answers themselves drive the sending; this loop watches the clock and the
// stalls.
TrafficResult Client::traffic(const std::vector<std::uint32_t>& ids, int inflight, std::size_t payload, int copies,
                          double warmup_s, double duration_s) {
    set_traffic(inflight, payload, copies);
    sending_ = true;
    measuring_ = false;
    const std::uint64_t start = now_ns();
    for (auto id : ids) {
        Conn& c = conns_[id];
        if (c.state != State::open) continue;
        restart(c, id, start);
    }
    const std::uint64_t measure_from = start + static_cast<std::uint64_t>(warmup_s * 1e9);
    const std::uint64_t measure_to = measure_from + static_cast<std::uint64_t>(duration_s * 1e9);
    Snapshot a{};
    std::uint64_t next_check = start;
    std::vector<epoll_event> events(1024);
    for (;;) {
        const std::uint64_t now = now_ns();
        // Comes before the end test, so a is filled even when duration_s is 0. The snapshot is
        // taken first, so no round trip counts ahead of the window.
        if (!measuring_ && now >= measure_from) {
            a = snapshot();
            measuring_ = true;
        }
        if (now >= measure_to || result_.round_trips >= MAX_ROUND_TRIPS) break;
        poll(events, 5);
        // After the poll, so that a loadgen that was itself descheduled
        // sees the answers waiting for it before it gives up on them.
        if (now >= next_check) {
            // The time is read again because on_binary may have set last_progress during the poll,
            // later than now. The unsigned difference would then wrap and a live connection would
            // look stalled.
            rescue_stalled(ids, now_ns());
            next_check = now + 20 * NS_PER_MS;
        }
    }
    // Taken before the drain, whose waiting would otherwise stretch the window. With both flags
    // off, answers drained afterwards neither count as round trips nor trigger new requests.
    const Snapshot b = snapshot();
    measuring_ = false;
    sending_ = false;
    drain(ids);
    result_.w = Window::between(a, b);
    result_.last.finish();
    result_.first.finish();
    return std::move(result_);
}

// Asks each open connection once, with at most window of them waiting, and returns how many
// answers came. A connection without progress for STALL_NS is asked again; its old answer is then
// late, so it cannot count twice.
std::size_t Client::round_trip_each(const std::vector<std::uint32_t>& ids, std::size_t window, double limit_s) {
    set_traffic(1, 64, 1);
    sending_ = false;
    measuring_ = true;  // counts the answers
    const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(limit_s * 1e9);
    std::vector<std::uint32_t> waiting;
    std::vector<epoll_event> events(1024);
    std::size_t next = 0;
    while (now_ns() < deadline) {
        const std::uint64_t now = now_ns();
        std::erase_if(waiting, [&](std::uint32_t id) {
            Conn& c = conns_[id];
            if (c.state != State::open || c.outstanding == 0) return true;
            if (now - c.last_progress >= STALL_NS) ask_once(c, id, now);
            return false;
        });
        for (; waiting.size() < window && next < ids.size(); ++next) {
            Conn& c = conns_[ids[next]];
            // A closed connection is passed over without taking a place in the window.
            if (c.state != State::open) continue;
            ask_once(c, ids[next], now);
            waiting.push_back(ids[next]);
        }
        if (waiting.empty() && next == ids.size()) break;
        poll(events, 5);
    }
    measuring_ = false;
    // An answer still on its way then finds nothing outstanding and is not counted.
    for (auto id : ids) conns_[id].outstanding = 0;
    return result_.round_trips;
}

// One request without a retry; a single malformed answer is enough for false.
bool Client::round_trip(std::uint32_t id, double limit_s) {
    Conn& c = conns_[id];
    if (c.state != State::open) return false;
    set_traffic(1, 64, 1);
    sending_ = false;
    measuring_ = true;  // counts the answer
    const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(limit_s * 1e9);
    std::vector<epoll_event> events(16);
    ask_once(c, id, now_ns());
    while (c.state == State::open && c.outstanding != 0 && now_ns() < deadline) poll(events, 5);
    measuring_ = false;
    const bool answered = c.state == State::open && result_.round_trips == 1 && result_.bad == 0;
    c.outstanding = 0;
    return answered;
}

// The same exchange without the bridge: one datagram in flight, and the next goes out when the
// answer is in.
TrafficResult Client::direct_udp(std::size_t payload, double warmup_s, double duration_s) {
    echo_.set_copies(1);
    payload = std::max(payload, STAMP_BYTES);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to = loopback(echo_port_);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) fail_errno("udp client");
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    std::vector<u8> req(payload, 0x5a), resp(8192);
    TrafficResult r;
    std::uint32_t seq = 0;
    const auto send_one = [&] {
        ++seq;
        const std::uint64_t t = now_ns();
        std::memcpy(req.data(), &seq, 4);
        std::memcpy(req.data() + 4, &t, 8);
        ::send(fd, req.data(), req.size(), 0);
        return t;
    };
    const std::uint64_t start = now_ns();
    const std::uint64_t measure_from = start + static_cast<std::uint64_t>(warmup_s * 1e9);
    const std::uint64_t measure_to = measure_from + static_cast<std::uint64_t>(duration_s * 1e9);
    bool measuring = false;
    Snapshot a{};
    std::uint64_t last_sent = send_one();
    for (;;) {
        std::uint64_t now = now_ns();
        if (!measuring && now >= measure_from) {
            a = snapshot();
            measuring = true;
        }
        if (now >= measure_to || r.round_trips >= MAX_ROUND_TRIPS) break;
        // Replaces a lost datagram, since otherwise nothing would be sent again. The new sequence
        // number lets the old answer, should it still come, be told apart as late.
        if (now - last_sent > STALL_NS) {
            ++r.lost;
            last_sent = send_one();
        }
        epoll_event got{};
        if (::epoll_wait(ep, &got, 1, 5) <= 0) continue;
        const ssize_t n = ::recv(fd, resp.data(), resp.size(), 0);
        if (n < 0) continue;
        now = now_ns();
        std::uint32_t rseq;
        std::uint64_t sent;
        std::memcpy(&rseq, resp.data(), 4);
        std::memcpy(&sent, resp.data() + 4, 8);
        if (rseq != seq) {  // the answer to a request already given up on
            ++r.late;
            continue;
        }
        if (static_cast<std::size_t>(n) != payload) {
            ++r.bad;
            continue;
        }
        if (measuring) {
            ++r.round_trips;
            r.last.add(now - sent);
        }
        last_sent = send_one();
    }
    r.w = Window::between(a, snapshot());
    r.last.finish();
    ::close(ep);
    ::close(fd);
    return r;
}

// The body is two port bytes, then the echoed payload with the sequence number at offset 2 and the
// send time at 6. A round trip is complete when the last copy is in.
void Client::on_binary(Conn& c, std::uint32_t id, const u8* body, std::size_t size) {
    if (c.state != State::open || size < 2 + STAMP_BYTES) {
        ++result_.bad;
        return;
    }
    std::uint32_t seq;
    std::uint64_t sent;
    std::memcpy(&seq, body + 2, 4);
    std::memcpy(&sent, body + 6, 8);
    // One connection's answers come back in order (TCP, one UDP socket each
    // way, one echo thread): an older one was written off, a newer one means
    // the ones in between were lost.
    const auto ahead = static_cast<std::int32_t>(seq - c.expect_seq);
    if (ahead < 0) {
        ++result_.late;
        return;
    }
    if (ahead > 0) {
        // With 10 expected, 4 outstanding and 12 arriving, two are lost, two remain and 12 becomes
        // the expected one. The cap keeps outstanding from going below zero.
        const auto missing = std::min<std::uint32_t>(static_cast<std::uint32_t>(ahead), c.outstanding);
        result_.lost += missing;
        c.outstanding -= missing;
        c.expect_seq = seq;
        c.copies_seen = 0;
    }
    if (size != 2 + payload_ || ((std::uint16_t{body[0]} << 8) | body[1]) != echo_port_) {
        ++result_.bad;
        return;
    }
    const std::uint64_t now = now_ns();
    c.last_progress = now;
    // With a single copy, first and last would be the same time, so only last is kept.
    if (++c.copies_seen == 1 && copies_ > 1 && measuring_) result_.first.add(now - sent);
    if (c.copies_seen < copies_ || c.outstanding == 0) return;
    c.copies_seen = 0;
    ++c.expect_seq;
    --c.outstanding;
    if (measuring_) {
        ++result_.round_trips;
        result_.last.add(now - sent);
    }
    if (!sending_) return;
    while (c.outstanding < inflight_) queue_request(c, id);
}

void Client::set_traffic(int inflight, std::size_t payload, int copies) {
    echo_.set_copies(copies);
    payload_ = std::max(payload, STAMP_BYTES);
    copies_ = copies;
    template_.assign(payload_, 0);
    for (std::size_t i = 0; i < payload_; ++i) template_[i] = static_cast<u8>(i * 131 + 7);
    inflight_ = static_cast<std::uint32_t>(inflight);
    result_ = TrafficResult{};
}

// Forgets what was outstanding and sends one request. Moving expect_seq up to next_seq makes
// answers to earlier requests late.
void Client::ask_once(Conn& c, std::uint32_t id, std::uint64_t now) {
    c.outstanding = 0;
    c.expect_seq = c.next_seq;
    c.copies_seen = 0;
    c.last_progress = now;
    queue_request(c, id);
    pace();
    flush(c, id);
}

// Like ask_once, but fills the whole in-flight count and skips pace(). If 16 to 19 stalled and
// next_seq is 20, requests 20 onwards go out, and an answer to 17 is 3 behind and counted as late.
void Client::restart(Conn& c, std::uint32_t id, std::uint64_t now) {
    c.outstanding = 0;
    c.expect_seq = c.next_seq;
    c.copies_seen = 0;
    c.last_progress = now;
    if (!sending_) return;
    while (c.outstanding < inflight_) queue_request(c, id);
    flush(c, id);
}

// Appends one request to c.out; the caller flushes. The buffer holds the port and up to 4096
// payload bytes, so payload_ must not exceed that. The stamps stay in host byte order because this
// process also reads them back.
void Client::queue_request(Conn& c, std::uint32_t id) {
    u8 frame[2 + 4096];
    frame[0] = static_cast<u8>(echo_port_ >> 8);
    frame[1] = static_cast<u8>(echo_port_);
    std::memcpy(frame + 2, template_.data(), payload_);
    const std::uint32_t seq = c.next_seq++;
    const std::uint64_t t = now_ns();
    std::memcpy(frame + 2, &seq, 4);
    std::memcpy(frame + 6, &t, 8);
    std::memcpy(frame + 14, &id, 4);
    testkit::append_masked_frame(c.out, testkit::FIN | testkit::OP_BINARY, frame, 2 + payload_, rng_.mask_key());
    ++c.outstanding;
}

void Client::rescue_stalled(const std::vector<std::uint32_t>& ids, std::uint64_t now) {
    for (auto id : ids) {
        Conn& c = conns_[id];
        if (c.state != State::open || c.outstanding == 0 || now - c.last_progress < STALL_NS) continue;
        // Counted before restart() sets outstanding to zero.
        result_.lost += c.outstanding;
        restart(c, id, now);
    }
}

// Waits up to a second for open connections to get their answers, so that they do not run into the
// next measurement. What is still missing is forgotten, not counted as lost.
void Client::drain(const std::vector<std::uint32_t>& ids) {
    std::vector<epoll_event> events(1024);
    const std::uint64_t until = now_ns() + NS_PER_S;
    while (now_ns() < until) {
        bool busy = false;
        for (auto id : ids) busy |= conns_[id].state == State::open && conns_[id].outstanding != 0;
        if (!busy) break;
        poll(events, 5);
    }
    for (auto id : ids) conns_[id].outstanding = 0;
}

}  // namespace loadgen
