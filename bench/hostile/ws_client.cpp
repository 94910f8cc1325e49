/*
 * Speaks the client's half of a WebSocket connection: connect, upgrade, then frames each way.
 * Bytes that arrive behind the 101 head are kept in pending_, the buffer read_frame parses from,
 * so nothing is lost between the two stages. read_reply builds on read_frame, and both sending
 * methods go through send_frame. upgrade_outcome makes a connection of its own and reports how the
 * upgrade went without needing a 101.
 */
#include "ws_client.hpp"

#include "testkit/ws_upgrade.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace hostile {

namespace {

std::string upgrade_request(std::uint16_t port, std::string_view extra_headers) {
    // The bridge does not check the accept digest's input, so a fixed key serves.
    const std::string host = "127.0.0.1:" + std::to_string(port);
    return testkit::upgrade_request({.host = host, .extra_headers = extra_headers});
}

// Reads until the head's blank line; what came after it stays in `rest`.
std::optional<std::string> read_head(int fd, Clock::time_point deadline, std::string& rest) {
    std::string head;
    char buf[4096];
    for (;;) {
        // Searches all that has arrived, not just the last read, because the blank line may be
        // split between two reads.
        if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
            rest = head.substr(end + 4);
            head.resize(end + 4);
            return head;
        }
        pollfd p{fd, POLLIN, 0};
        const auto left = left_until(deadline);
        if (left.count() == 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
        const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A stream that ends early still yields the partial head, leaving `rest` untouched.
        // Running out of time yields nothing, even if part of the head had come.
        if (n <= 0) return head.empty() ? std::nullopt : std::optional<std::string>(head);
        head.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string hello_json(std::string_view host_json, std::uint16_t login_port, std::uint16_t world_port) {
    std::string json = "{\"v\":1,\"host\":\"";
    json += host_json;
    return json + "\",\"login_port\":" + std::to_string(login_port) + ",\"world_port\":" + std::to_string(world_port) +
           "}";
}

std::string port_frame(std::uint16_t port, std::string_view payload) {
    // The braces make a string of these two bytes; parentheses would mean a count and a fill
    // character. Port 5300 becomes 0x14 0xB4.
    std::string frame{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
    frame += payload;
    return frame;
}

// The upgrade gets a fresh deadline after the connect, so construction can take up to twice
// `timeout`. If it throws, fd_ closes the socket.
WsClient::WsClient(std::uint16_t port, milliseconds timeout, std::string_view extra_headers, const char* address)
    : fd_(connect_tcp(address, port, timeout)), mask_seed_(0x9e3779b9u ^ port) {
    const auto deadline = Clock::now() + timeout;
    send_all(fd_.get(), upgrade_request(port, extra_headers), deadline);
    const auto head = read_head(fd_.get(), deadline, pending_);
    if (!head) fail("no answer to the upgrade request");
    if (!head->starts_with("HTTP/1.1 101 ")) fail("upgrade refused: " + head->substr(0, head->find('\r')));
}

void WsClient::send_text(std::string_view text, milliseconds timeout) { send_frame(testkit::OP_TEXT, text, timeout); }

void WsClient::send_binary(std::string_view bytes, milliseconds timeout) {
    send_frame(testkit::OP_BINARY, bytes, timeout);
}

void WsClient::send_frame(std::uint8_t opcode, std::string_view body, milliseconds timeout) {
    // Masking keys only need to vary; a simple step does.
    mask_seed_ = mask_seed_ * 1664525u + 1013904223u;
    // FIN is set on every frame, so each call sends one complete message; fragments have to be
    // written to fd() directly.
    send_all(fd_.get(), testkit::masked_frame(static_cast<std::uint8_t>(testkit::FIN | opcode), body, mask_seed_),
             Clock::now() + timeout);
}

std::optional<ServerFrame> WsClient::read_frame(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char buf[65536];
    for (;;) {
        // Comes before the checks on the stream and the time, so frames already received are still
        // handed out after the peer has ended or the timeout is 0.
        if (auto frame = testkit::take_frame(pending_)) return frame;
        if (ended_ || !fd_) return std::nullopt;
        pollfd p{fd_.get(), POLLIN, 0};
        const auto left = left_until(deadline);
        if (left.count() == 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
        const auto n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

// Frames of other kinds that arrive before the text frame are dropped, and all the reads share one
// deadline.
std::optional<std::string> WsClient::read_reply(milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (auto frame = read_frame(left_until(deadline)))
        if (frame->opcode == testkit::OP_TEXT) return std::move(frame->payload);
    return std::nullopt;
}

std::string upgrade_outcome(std::uint16_t port, std::string_view extra_headers, milliseconds timeout) {
    // Set before connecting, so the connect and the upgrade share one allowance.
    const auto deadline = Clock::now() + timeout;
    auto fd = connect_tcp("127.0.0.1", port, timeout);
    send_all(fd.get(), upgrade_request(port, extra_headers), deadline);
    std::string rest;
    const auto head = read_head(fd.get(), deadline, rest);
    if (head && head->starts_with("HTTP/1.1 101 ")) return "101";
    if (head) return "answered " + head->substr(0, head->find('\r'));
    // Without a head, either the time ran out, which leaves sees_end no time and gives "no
    // answer", or the stream ended before any byte, which sees_end finds again.
    return sees_end(fd.get(), left_until(deadline)) ? "closed without 101" : "no answer";
}

}  // namespace hostile
