/*
 * Speaks the client's side of the WebSocket dialogue: upgrade request, JSON hello, then frames.
 * Each answer moves the connection on, from upgrading to awaiting_reply to open, and on_text
 * settles the counters that open() waits for. The parsers work on the shared scratch buffer and
 * return how many bytes they used, leaving an incomplete rest for the next read. The self-check at
 * the end tests the frame and digest helpers without a connection.
 */
#include "client.hpp"

#include "testkit/ws_frames.hpp"
#include "testkit/ws_upgrade.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace loadgen {

// Makes a fresh key from two 64-bit random numbers and keeps the digest the server must answer
// with in c.accept, where parse_upgrade_response finds it.
void Client::send_upgrade_request(Conn& c, std::uint32_t id) {
    u8 raw[16];
    for (int i = 0; i < 16; i += 8) {
        const std::uint64_t r = rng_.next();
        std::memcpy(raw + i, &r, 8);
    }
    const std::string key = testkit::base64(raw, sizeof(raw));
    c.accept = testkit::accept_digest(key);
    const std::string host = "127.0.0.1:" + std::to_string(bridge_port_);
    const std::string request = testkit::upgrade_request({.target = "/bench", .host = host, .key = key});
    c.state = State::upgrading;
    // The socket was registered for EPOLLOUT alone, or for both during a TLS handshake. flush()
    // changes the events only if output is left over, so without this line a plain connection
    // whose request went out whole would never be told of the response.
    set_events(c, id, EPOLLIN);
    c.out.assign(request.begin(), request.end());
    pace();
    flush(c, id);
}

void Client::send_hello(Conn& c, std::uint32_t id) {
    // The second port is the next one up, 7001 for 7000. 65535 has no next port, so it takes the
    // one below.
    const std::uint16_t world = echo_port_ == 65535 ? 65534 : echo_port_ + 1;
    const std::string hello = "{\"v\":1,\"host\":\"127.0.0.1\",\"login_port\":" + std::to_string(echo_port_) +
                              ",\"world_port\":" + std::to_string(world) + "}";
    testkit::append_masked_frame(c.out, testkit::FIN | testkit::OP_TEXT, hello.data(), hello.size(), rng_.mask_key());
    // Set before flush(), so that a drop in there keeps its closed state.
    c.state = State::awaiting_reply;
    pace();
    flush(c, id);
}

// Returns the bytes used up to and including the blank line, or 0 while it has not arrived; the
// text then waits in carry and is searched again from the start. More than 16 KiB without a blank
// line drops the connection.
std::size_t Client::parse_upgrade_response(Conn& c, std::uint32_t id, std::size_t len) {
    const std::string_view text(reinterpret_cast<const char*>(scratch_.data()), len);
    const auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (len > 16 * 1024) drop(c, true);
        return 0;
    }
    std::string head(text.substr(0, end));
    const bool switching = head.rfind("HTTP/1.1 101", 0) == 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // Header names are matched in lower case, but the value is cut from head, since base64 is
    // case-sensitive. Lowering keeps the length, so positions agree; the 23 is the length of the
    // search text with its leading line break.
    const auto at = lower.find("\r\nsec-websocket-accept:");
    std::string accept;
    if (at != std::string::npos) {
        auto from = at + 23;
        while (from < head.size() && head[from] == ' ') ++from;
        // If this is the last header, find() returns npos; the count is then huge and substr stops
        // at the end of head.
        accept = head.substr(from, head.find("\r\n", from) - from);
        while (!accept.empty() && accept.back() == ' ') accept.pop_back();
    }
    if (!switching || accept != c.accept) {
        std::fprintf(stderr, "loadgen: upgrade refused: %s\n", head.substr(0, head.find("\r\n")).c_str());
        drop(c, true);
        return 0;
    }
    c.accept = {};
    send_hello(c, id);
    return end + 4;
}

// Handles the complete frames from pos on and returns the bytes used. With 150 bytes present of a
// frame that needs 204, it stops in front of that frame, and the next read is placed behind those
// 150.
std::size_t Client::parse_frames(Conn& c, std::uint32_t id, std::size_t pos, std::size_t len) {
    const std::size_t start = pos;
    const u8* p = scratch_.data();
    while (len - pos >= 2) {
        if (p[pos + 1] & 0x80) {  // a server never masks
            ++result_.bad;
            drop(c, true);
            return pos - start;
        }
        const auto head = testkit::read_frame_head(p + pos, len - pos);
        if (!head) break;
        const std::size_t header = head->size;
        const std::uint64_t size = head->payload_length;
        // The limit also keeps room for reading: an incomplete frame carried over fills little
        // more than half the scratch buffer. With no room left, recv would return 0 and look like
        // the end of the stream.
        if (size > scratch_.size() / 2) {
            ++result_.bad;
            drop(c, true);
            return pos - start;
        }
        if (len - pos < header + size) break;
        const u8* body = p + pos + header;
        // Moved on before the frame is handled, so that each way out of the switch counts it as
        // used.
        pos += header + static_cast<std::size_t>(size);
        if (!head->fin()) {  // the bridge sends one frame per message
            ++result_.bad;
            continue;
        }
        switch (head->opcode()) {
            case 0x1: on_text(c, body, static_cast<std::size_t>(size)); break;
            case 0x2: on_binary(c, id, body, static_cast<std::size_t>(size)); break;
            case 0x8:
                // Closing, the end of the stream is still to come.
                if (c.state == State::closing) c.close_seen = true;
                else drop(c, c.state != State::open);
                break;
            case 0x9:
                // Only queued; on_input flushes after parsing.
                testkit::append_masked_frame(c.out, testkit::FIN | testkit::OP_PONG, body, static_cast<std::size_t>(size),
                                             rng_.mask_key());
                break;
            case 0xA: break;
            default: ++result_.bad;
        }
        if (c.state == State::closed) break;
    }
    return pos - start;
}

// Accepts one text message, the reply to the hello. The match is literal, so a reply with a space
// after the colon counts as refused.
void Client::on_text(Conn& c, const u8* body, std::size_t size) {
    if (c.state != State::awaiting_reply) {
        ++result_.bad;
        return;
    }
    const std::string_view reply(reinterpret_cast<const char*>(body), size);
    if (reply.find("\"ok\":true") == std::string_view::npos) {
        std::fprintf(stderr, "loadgen: handshake refused: %.*s\n", static_cast<int>(size), body);
        return drop(c, true);
    }
    c.state = State::open;
    // Pairs with the increment in start_connect. From here on drop() leaves both in_progress_ and
    // failed_ alone.
    --in_progress_;
    ++opened_;
    // body points into scratch_, not carry, so shrinking here does not disturb the caller.
    c.carry.shrink_to_fit();
    c.out.shrink_to_fit();
}

// Checks the digest of the sample key, then builds masked frames and unmasks them by hand. 125/126
// and 65535/65536 are the edges where the length field grows: the masked head takes 6, 8 or 14
// bytes.
bool client_codec_self_check() {
    if (testkit::accept_digest(testkit::SAMPLE_KEY) != "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") return false;
    for (const std::size_t size : {0, 5, 125, 126, 1202, 65535, 65536}) {
        std::vector<u8> body(size);
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<u8>(i * 7);
        std::vector<u8> out;
        const testkit::MaskKey key = 0xa1b2c3d4;
        testkit::append_masked_frame(out, testkit::FIN | testkit::OP_BINARY, body.data(), size, key);
        const auto head = testkit::read_frame_head(out.data(), out.size());
        if (!head || out[0] != 0x82 || !head->masked || head->payload_length != size ||
            out.size() != head->size + size)
            return false;
        // The mask is the last four bytes of the head. Taking it from the frame rather than from
        // key makes the check independent of how the key is laid out in memory.
        const u8* mask = out.data() + head->size - 4;
        for (std::size_t i = 0; i < size; ++i)
            if (static_cast<u8>(out[head->size + i] ^ mask[i % 4]) != body[i]) return false;
    }
    return true;
}

}  // namespace loadgen
