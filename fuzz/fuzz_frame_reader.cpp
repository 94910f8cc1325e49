// The same client byte stream through qm::ws::FrameReader and through Beast's
// server-side websocket::stream (over beast::test::stream, after accepting a
// fixed upgrade request), read after read. The messages (kind and bytes), the
// control frames and the verdict (still reading / closed with its status /
// failed with the status of the close sent back) must agree.
//
// Input: byte 0 holds the number of cuts (mod 16); the next that many bytes
// are the lengths of the first reads (each 1 + byte); the rest is the stream,
// its remainder after those reads the last read.
//
// Intended differences, where the two are not compared (see `intended`):
//  1. A frame over 16 MiB is refused on its header (1009). Beast has no frame
//     limit: it keeps reading, refuses the message only past 64 MiB (1009),
//     or meanwhile finds the text payload bad (1007).
//  2. A 64-bit length with its top bit set is not canonical (1002); Beast
//     takes it as a size and refuses it as too big (1009).
//  3. Close status 1014 is one a peer may send (registered since); Beast
//     refuses it (1002). Statuses 5000 and up are outside the registry and
//     refused (1002); Beast accepts them.
//  4. A text message whose last fragment is empty while a code point is
//     still incomplete is not valid UTF-8 (1007). Beast checks UTF-8 only on
//     payload bytes, so hands that message out, and its decoder then carries
//     the stale partial code point into the next message: nothing after it
//     is compared.
//  5. A close whose reason is not valid UTF-8 is answered with 1007 like any
//     other bad UTF-8; Beast answers every bad close payload with 1002.
//
// The same reads also go through a reader with a relaying connection's
// limits (one datagram frame a message, no text), which must agree with the
// unlimited one up to the first message it refuses, and refuse that one
// with the verdict its headers call for (see check_datagram_limits).
#include "base/utf8.hpp"
#include "websocket/ws_frame_reader.hpp"

#include "testkit/ws_upgrade.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using qm::ws::Event;

enum class Kind { text, binary, ping, pong, close };

struct Record {
    Kind kind;
    std::string bytes;
    bool operator==(const Record&) const = default;
};

struct Outcome {
    enum class State { reading, closed, failed } state = State::reading;
    int code = -1;            // closed: the client's status; failed: the status sent back (-1: none)
    std::string_view error;   // ours only
    Event::Limit limit = Event::Limit::none;  // ours only
    std::uint64_t announced = 0;
    std::vector<Record> records;
};

[[noreturn]] void disagree(const char* what, const Outcome& ours, const Outcome& theirs) {
    auto dump = [](const char* who, const Outcome& o) {
        std::fprintf(stderr, "%s: state %d code %d error '%.*s', %zu records\n", who, static_cast<int>(o.state),
                     o.code, static_cast<int>(o.error.size()), o.error.data(), o.records.size());
        for (const auto& r : o.records) {
            std::fprintf(stderr, "  kind %d, %zu bytes:", static_cast<int>(r.kind), r.bytes.size());
            for (std::size_t i = 0; i < r.bytes.size() && i < 32; ++i)
                std::fprintf(stderr, " %02x", static_cast<unsigned char>(r.bytes[i]));
            std::fprintf(stderr, "\n");
        }
    };
    std::fprintf(stderr, "disagreement: %s\n", what);
    dump("ours", ours);
    dump("beast", theirs);
    std::abort();
}

std::string as_string(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Outcome run_ours(const std::vector<std::string_view>& reads, qm::ws::ReaderLimits limits = {}) {
    Outcome out;
    qm::ws::FrameReader reader(limits);
    for (const auto read : reads) {
        std::vector<std::uint8_t> buffer(read.begin(), read.end());
        std::span<std::uint8_t> input(buffer);
        for (std::size_t calls = 0;; ++calls) {
            if (calls > buffer.size()) std::abort();  // each event takes at least one byte
            const Event e = reader.next(input);
            switch (e.kind) {
                case Event::Kind::need_more:
                    if (!input.empty() || (reader.at_rest() && reader.held_bytes() != 0)) std::abort();
                    break;
                case Event::Kind::text: out.records.push_back({Kind::text, as_string(e.payload)}); continue;
                case Event::Kind::binary: out.records.push_back({Kind::binary, as_string(e.payload)}); continue;
                case Event::Kind::ping: out.records.push_back({Kind::ping, as_string(e.payload)}); continue;
                case Event::Kind::pong: out.records.push_back({Kind::pong, as_string(e.payload)}); continue;
                case Event::Kind::close:
                case Event::Kind::fail: {
                    const bool closed = e.kind == Event::Kind::close;
                    if (closed) out.records.push_back({Kind::close, as_string(e.payload)});
                    out.state = closed ? Outcome::State::closed : Outcome::State::failed;
                    out.code = e.code;
                    out.error = e.error;
                    out.limit = e.limit;
                    out.announced = e.announced;
                    // Done: the same event again, no byte taken.
                    const std::size_t left = input.size();
                    const Event again = reader.next(input);
                    if (again.kind != e.kind || again.code != e.code || as_string(again.payload) != as_string(e.payload) ||
                        input.size() != left || reader.held_bytes() != 0)
                        std::abort();
                    return out;
                }
            }
            break;
        }
    }
    return out;
}

// The status of the first close frame among the server's frames, -1 if none.
int close_status_sent(std::string_view sent) {
    std::size_t at = 0;
    while (sent.size() - at >= 2) {
        const auto first = static_cast<unsigned char>(sent[at]);
        const std::size_t len = static_cast<unsigned char>(sent[at + 1]) & 0x7F;
        if (len > 125 || sent.size() - at - 2 < len) return -1;  // only control frames are expected
        if ((first & 0x0F) == 0x8) {
            if (len < 2) return 0;
            return static_cast<unsigned char>(sent[at + 2]) << 8 | static_cast<unsigned char>(sent[at + 3]);
        }
        at += 2 + len;
    }
    return -1;
}

const std::string REQUEST = testkit::upgrade_request({.host = "localhost"});

Outcome run_beast(const std::vector<std::string_view>& reads) {
    static net::io_context ioc;
    Outcome out;
    websocket::stream<beast::test::stream> ws(ioc);
    beast::test::stream peer(ioc);
    ws.next_layer().connect(peer);
    net::write(peer, net::buffer(REQUEST));
    bool accepted = false;
    ws.async_accept([&](beast::error_code ec) { accepted = !ec; });
    ioc.restart();
    ioc.poll();
    if (!accepted) std::abort();
    peer.clear();  // the 101 response

    ws.read_message_max(qm::ws::MAX_MESSAGE_BYTES);
    ws.auto_fragment(false);
    ws.control_callback([&](websocket::frame_type type, beast::string_view payload) {
        const Kind kind = type == websocket::frame_type::ping   ? Kind::ping
                          : type == websocket::frame_type::pong ? Kind::pong
                                                                : Kind::close;
        out.records.push_back({kind, std::string(payload)});
    });

    beast::flat_buffer message;
    bool reading = true;
    beast::error_code error;
    std::function<void()> read_next = [&] {
        ws.async_read(message, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                reading = false;
                error = ec;
                return;
            }
            out.records.push_back({ws.got_text() ? Kind::text : Kind::binary, beast::buffers_to_string(message.data())});
            message.clear();
            read_next();
        });
    };
    read_next();
    for (const auto read : reads) {
        if (!reading) break;
        net::write(peer, net::buffer(read.data(), read.size()));
        ioc.restart();
        ioc.poll();
    }
    if (!reading) {
        if (error == websocket::error::closed) {
            out.state = Outcome::State::closed;
            out.code = ws.reason().code;
        } else {
            out.state = Outcome::State::failed;
            out.code = close_status_sent(peer.str());
        }
    }
    // End the pending read (end of stream) so that nothing is left queued.
    peer.close();
    ioc.restart();
    ioc.poll();
    return out;
}

bool starts_with(const std::vector<Record>& all, const std::vector<Record>& prefix, std::size_t n) {
    return all.size() >= n && prefix.size() >= n && std::equal(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(n), all.begin());
}

// True where the two differ as one of the intended differences above.
bool intended(const Outcome& ours, const Outcome& theirs, std::string_view stream) {
    using S = Outcome::State;
    const auto& o = ours.records;
    const auto& t = theirs.records;
    if (ours.state == S::failed && ours.error == "The WebSocket frame exceeded the locally configured limit")
        return o == t && (theirs.state == S::reading || (theirs.state == S::failed && (theirs.code == 1009 || theirs.code == 1007)));
    if (ours.state == S::failed && ours.error == "The WebSocket frame size was not canonical" &&
        theirs.state == S::failed && theirs.code == 1009 && o == t) {
        for (std::size_t i = 0; i + 1 < stream.size(); ++i)
            if ((stream[i] & 0x7F) == 127 && (stream[i + 1] & 0x80)) return true;
        return false;
    }
    if (ours.state == S::closed && ours.code == 1014 && theirs.state == S::failed && theirs.code == 1002)
        return starts_with(o, t, t.size()) && o.size() == t.size() + 1;
    if (ours.state == S::failed && ours.error == "The WebSocket close frame reason code was invalid" &&
        theirs.state == S::closed && theirs.code >= 5000)
        return starts_with(t, o, o.size()) && t.size() == o.size() + 1 && t.back().kind == Kind::close;
    if (ours.state == S::failed && ours.code == 1007 && ours.error == "The WebSocket close frame payload was not valid utf8")
        return o == t && theirs.state == S::failed && theirs.code == 1002;
    if (ours.state == S::failed && ours.code == 1007 && ours.error == "The WebSocket frame payload was not valid utf8") {
        const std::size_t k = o.size();
        return starts_with(t, o, k) && t.size() > k && t[k].kind == Kind::text && !qm::valid_utf8(t[k].bytes);
    }
    return false;
}

constexpr std::size_t DATAGRAM_FRAME = 4098;

// With nothing refused, every message was a binary one that fits and the
// stream reads the same. A refusal comes at the first header that shows the
// message cannot fit: what came before it reads the same, and what the
// unlimited reader hands out next, besides control frames amid the refused
// message, is that message (if it completes), a text one or a binary one at
// least as long as announced.
void check_datagram_limits(const Outcome& unlimited, const Outcome& limited) {
    using L = Event::Limit;
    const auto& u = unlimited.records;
    const auto& l = limited.records;
    if (limited.limit == L::none) {
        if (l != u || limited.state != unlimited.state || limited.code != unlimited.code)
            disagree("datagram limits refused nothing, yet read otherwise", limited, unlimited);
        return;
    }
    if (limited.state != Outcome::State::failed || !starts_with(u, l, l.size()))
        disagree("datagram limits: not a prefix before the refusal", limited, unlimited);
    if (limited.limit == L::text ? limited.code != 1003 : limited.code != 1009 || limited.announced <= DATAGRAM_FRAME)
        disagree("datagram limits: wrong verdict", limited, unlimited);
    for (std::size_t i = l.size(); i < u.size(); ++i) {
        if (u[i].kind != Kind::text && u[i].kind != Kind::binary) continue;
        const bool expected = limited.limit == L::text ? u[i].kind == Kind::text
                                                       : u[i].kind == Kind::binary && u[i].bytes.size() >= limited.announced;
        if (!expected) disagree("datagram limits refused a message that is not the one read", limited, unlimited);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cuts = data[0] % 16;
    if (size < 1 + cuts) return 0;
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + cuts, size - 1 - cuts);
    std::vector<std::string_view> reads;
    std::size_t at = 0;
    for (std::size_t i = 0; i < cuts && at < stream.size(); ++i) {
        const std::size_t n = std::min<std::size_t>(1 + data[1 + i], stream.size() - at);
        reads.push_back(stream.substr(at, n));
        at += n;
    }
    if (at < stream.size()) reads.push_back(stream.substr(at));

    const Outcome ours = run_ours(reads);
    check_datagram_limits(ours, run_ours(reads, {DATAGRAM_FRAME, DATAGRAM_FRAME, false}));
    const Outcome theirs = run_beast(reads);
    if (ours.records == theirs.records && ours.state == theirs.state && ours.code == theirs.code) return 0;
    if (intended(ours, theirs, stream)) return 0;
    disagree("records or verdict differ", ours, theirs);
}
