/*
 * Measures how much memory the bridge holds while several clients each send a binary message that
 * never finishes. Each client first gets through the hello, which needs both UDP sockets bound
 * beforehand because it names their ports. One poll loop then feeds all connections from a single
 * prebuilt run of frames, each Trickler keeping its own place in it. Memory is read before and
 * after the sending, while the clients still hold their sockets, and the results go into the
 * report under the row names.
 */
#include "bridge_process.hpp"
#include "scenarios.hpp"
#include "ws_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace hostile {

namespace {

constexpr std::size_t CONNECTIONS = 10;
constexpr std::size_t MESSAGE_BOUND = 8'000'000;  // payload each client offers, if the bridge takes it all
constexpr std::size_t FRAGMENT = 64;
constexpr std::size_t RUN_FRAGMENTS = 1024;  // one send's worth of frames
constexpr milliseconds SEND_BOUND{6'000};
constexpr milliseconds REPLY_TIMEOUT{5'000};
constexpr milliseconds SETTLE{500};
constexpr testkit::MaskKey KEY = 0x5a17c3e9;

// Each string is both the published row name and the key given to report.set, so an edit here
// changes both together.
const std::string RSS_RELAYING = "6 bridge RSS, 10 relaying connections";
const std::string RSS_AFTER = "6 bridge RSS after their fragments";
const std::string OFFERED = "6 fragment payload sent, of 10 x 8 MB";
const std::string SENDING = "6 time sending";
const std::string STILL_OPEN = "6 connections still open";
const std::string CLOSING = "6 a closing line";

// Decimal megabytes, not MiB: 10,485,760 bytes come out as "10.5 MB".
std::string megabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    return text;
}

struct Trickler {
    WsClient client;
    std::size_t payload_sent = 0;
    std::size_t run_offset = 0;  // into the run of frames being sent
    bool done = false;           // offered the whole message, or the bridge ended it
};

}  // namespace

// Has to stay below the strings it copies: globals of one source file are initialised in the order
// of their definitions.
const std::vector<std::string> FRAGMENT_TRICKLE_ROWS = {RSS_RELAYING, RSS_AFTER, OFFERED, SENDING, STILL_OPEN, CLOSING};

void fragment_trickle(const Setting& setting, Report& report) {
    BridgeOptions options;
    options.binary = setting.binary;
    options.netns_path = setting.netns_path;
    options.log_copy = setting.log_copy("trickle");
    BridgeProcess bridge(options);

    const auto login = bind_udp("127.0.0.1", 0);
    const auto world = bind_udp("127.0.0.1", 0);
    const auto login_port = local_port(login.get());
    std::vector<Trickler> tricklers;
    tricklers.reserve(CONNECTIONS);
    for (std::size_t i = 0; i < CONNECTIONS; ++i) {
        auto& t = tricklers.emplace_back(Trickler{WsClient(bridge.port(), REPLY_TIMEOUT)});
        t.client.send_text(hello_json("127.0.0.1", login_port, local_port(world.get())));
        const auto reply = t.client.read_reply(REPLY_TIMEOUT);
        if (!reply || reply->find("\"ok\":true") == std::string::npos) fail("hello refused: " + reply.value_or("no reply"));
    }
    sleep_for(SETTLE);
    report.set(RSS_RELAYING, megabytes(static_cast<double>(resident_bytes(bridge.pid()))));

    // Each message opens with a binary fragment that names the port; the
    // rest is continuation fragments, never the last one.
    const std::string opening = testkit::masked_frame(0x02, port_frame(login_port, std::string(FRAGMENT - 2, 'f')), KEY);
    // With a 2-byte header and a 4-byte mask, a 64-byte fragment takes 70 bytes on the wire, so
    // the run is 71,680 bytes carrying 65,536 of payload. The same bytes, mask included, serve
    // every connection and every pass.
    std::string run;
    for (std::size_t i = 0; i < RUN_FRAGMENTS; ++i) run += testkit::masked_frame(0x00, std::string(FRAGMENT, 'f'), KEY);
    const std::size_t frame_bytes = run.size() / RUN_FRAGMENTS;
    for (auto& t : tricklers) {
        // The opening must be out in full before the loop starts, since a continuation frame is
        // valid only after it.
        send_all(t.client.fd(), opening, Clock::now() + REPLY_TIMEOUT);
        t.payload_sent = FRAGMENT;
    }

    // As fast as each connection takes them, until it has offered the whole
    // message, the bridge has ended it, or the time is up.
    const auto start = Clock::now();
    const auto deadline = start + SEND_BOUND;
    std::vector<pollfd> polls;
    std::vector<Trickler*> polled;
    for (;;) {
        polls.clear();
        polled.clear();
        for (auto& t : tricklers)
            if (!t.done) {
                polls.push_back({t.client.fd(), POLLOUT, 0});
                // Filled in step with polls, so that polled[i] owns the socket in polls[i].
                polled.push_back(&t);
            }
        const auto left = left_until(deadline);
        if (polls.empty() || left.count() == 0) break;
        if (::poll(polls.data(), polls.size(), static_cast<int>(std::min<long>(left.count(), 100))) < 0 && errno != EINTR)
            fail_errno("poll");
        for (std::size_t i = 0; i < polls.size(); ++i) {
            auto& t = *polled[i];
            if (polls[i].revents & (POLLERR | POLLHUP)) {
                t.done = true;
                continue;
            }
            if (!(polls[i].revents & POLLOUT)) continue;
            const auto n = ::send(t.client.fd(), run.data() + t.run_offset, run.size() - t.run_offset,
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) t.done = true;
                continue;
            }
            // Counts only frames that have gone out whole. With 70-byte frames, a send of 200
            // bytes from offset 100 goes from 1 finished frame to 4 and adds 3 x 64 = 192. The
            // wrap to 0 has to come after this, or the last frames of a run would be miscounted.
            const auto before = t.run_offset / frame_bytes;
            t.run_offset += static_cast<std::size_t>(n);
            t.payload_sent += (t.run_offset / frame_bytes - before) * FRAGMENT;
            if (t.run_offset == run.size()) t.run_offset = 0;
            // Tested after the send, so a client can pass the bound by part of a run, ending at
            // 8,060,992 bytes at most.
            if (t.payload_sent >= MESSAGE_BOUND) t.done = true;
        }
    }
    const double sending = seconds_since(start);
    sleep_for(SETTLE);
    report.set(RSS_AFTER, megabytes(static_cast<double>(resident_bytes(bridge.pid()))));

    std::size_t offered = 0, open = 0;
    for (auto& t : tricklers) {
        offered += t.payload_sent;
        // Discards whatever the bridge had sent, and takes the full 200 ms for a connection that
        // stays open.
        open += sees_end(t.client.fd(), milliseconds(200)) ? 0 : 1;
    }
    report.set(OFFERED, megabytes(static_cast<double>(offered)));
    report.set(SENDING, duration_text(sending));
    report.set(STILL_OPEN, std::to_string(open));
    const auto line = bridge.log().wait_for_line("connection ended:", milliseconds(1'000));
    report.set(CLOSING, line ? line->substr(line->find("connection ended:")) : "none");
}

}  // namespace hostile
