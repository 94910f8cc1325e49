/*
 * Serves DNS over UDP from a thread of its own, which the constructor starts once the socket is
 * bound. For each datagram serve() parses the question, notes its name and the time, and replies
 * only if the name is the answered one. The notes are shared with count() under mutex_; the
 * destructor sets stop_ and joins the thread.
 */
#include "dns_responder.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cctype>
#include <optional>

namespace hostile {

namespace {

constexpr std::size_t HEADER = 12;
constexpr std::uint16_t TYPE_A = 1;
// Bounds the memory a flood of queries can take. Queries beyond it are still answered but no
// longer noted, so count() cannot exceed this number.
constexpr std::size_t MAX_QUERIES_KEPT = 100'000;

struct Question {
    std::string name;     // lower case, dotted
    std::size_t end = 0;  // offset just past QTYPE and QCLASS
    std::uint16_t type = 0;
};

// Reads the first question, a run of length-prefixed labels ended by a zero length. The bytes 1
// "a" 2 "bc" 0 from offset 12 give "a.bc"; type and class then fill offsets 18 to 21, so end is
// 22. Anything cut short gives nullopt.
std::optional<Question> parse_question(const std::string& packet) {
    if (packet.size() < HEADER) return std::nullopt;
    Question q;
    std::size_t at = HEADER;
    for (;;) {
        if (at >= packet.size()) return std::nullopt;
        const auto length = static_cast<std::uint8_t>(packet[at++]);
        if (length == 0) break;
        if (length > 63 || at + length > packet.size()) return std::nullopt;  // no compression in a question
        if (!q.name.empty()) q.name += '.';
        for (std::size_t i = 0; i < length; ++i)
            q.name += static_cast<char>(std::tolower(static_cast<unsigned char>(packet[at + i])));
        at += length;
    }
    if (at + 4 > packet.size()) return std::nullopt;
    q.type = static_cast<std::uint16_t>((static_cast<std::uint8_t>(packet[at]) << 8) |
                                        static_cast<std::uint8_t>(packet[at + 1]));
    q.end = at + 4;
    return q;
}

// The query's header and question, turned into an answer: one A record of
// 127.0.0.1 for type A, no records (NOERROR) for any other type.
std::string answer(const std::string& query, const Question& q) {
    // Cutting here drops whatever followed the question, such as an EDNS record, so the authority
    // and additional counts are zeroed below. The query's ID and the spelling of its name stay as
    // sent.
    std::string out = query.substr(0, q.end);
    out[2] = static_cast<char>(0x84 | (query[2] & 0x01));  // QR, AA, the query's RD
    out[3] = static_cast<char>(0x80);                      // RA, NOERROR
    out[4] = 0, out[5] = 1;                                // one question
    out[6] = 0, out[7] = q.type == TYPE_A ? 1 : 0;         // answers
    out[8] = out[9] = out[10] = out[11] = 0;
    if (q.type == TYPE_A) {
        const char record[] = {'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
        out.append(record, sizeof record);
    }
    return out;
}

}  // namespace

DnsResponder::DnsResponder(std::string answered_name)
    : answered_(std::move(answered_name)), fd_(bind_udp("127.0.0.1", 53)) {
    thread_ = std::thread([this] { serve(); });
}

DnsResponder::~DnsResponder() {
    // The thread sees this within about 50 ms, the poll timeout in serve().
    stop_ = true;
    thread_.join();
}

void DnsResponder::serve() {
    char buf[4096];
    while (!stop_.load()) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        sockaddr_storage from{};
        socklen_t from_size = sizeof from;
        const auto n =
            ::recvfrom(fd_.get(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n <= 0) continue;
        const std::string packet(buf, static_cast<std::size_t>(n));
        const auto question = parse_question(packet);
        if (!question) continue;
        {
            std::lock_guard lock(mutex_);
            if (queries_.size() < MAX_QUERIES_KEPT) queries_.push_back({Clock::now(), question->name});
        }
        // The parsed name is in lower case without a final dot, so answered_ must be written that
        // way to match.
        if (question->name != answered_) continue;
        const auto reply = answer(packet, *question);
        ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_size);
    }
}

}  // namespace hostile
