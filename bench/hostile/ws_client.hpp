// The client side of a WebSocket over a blocking-with-deadline TCP socket:
// the upgrade request, masked frames, and the server's frames read back,
// all framed by the test kit.
#pragma once

#include "support.hpp"

#include "testkit/ws_frames.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hostile {

// A hello naming `host_json`, which goes into the JSON text as it is (so it
// may carry escapes such as \u001b).
std::string hello_json(std::string_view host_json, std::uint16_t login_port, std::uint16_t world_port);

// [port: u16 big-endian][payload]
std::string port_frame(std::uint16_t port, std::string_view payload);

using ServerFrame = testkit::Frame;

class WsClient {
public:
    // Connects to address:port and upgrades; `extra_headers` (whole
    // "Name: value\r\n" lines) go into the request. Throws when no 101 comes.
    WsClient(std::uint16_t port, milliseconds timeout, std::string_view extra_headers = {},
             const char* address = "127.0.0.1");

    void send_text(std::string_view text, milliseconds timeout = milliseconds(5000));
    void send_binary(std::string_view bytes, milliseconds timeout = milliseconds(5000));

    // The next frame, or nothing when the stream ended or the time ran out
    // (ended() tells which).
    std::optional<ServerFrame> read_frame(milliseconds timeout);
    bool ended() const { return ended_; }

    // The server's answer to a hello: a text frame, or nothing.
    std::optional<std::string> read_reply(milliseconds timeout);

    void close() { fd_.reset(); }
    int fd() const { return fd_.get(); }

private:
    void send_frame(std::uint8_t opcode, std::string_view body, milliseconds timeout);

    Fd fd_;
    std::string pending_;
    bool ended_ = false;
    std::uint32_t mask_seed_;
};

// What became of an upgrade request whose head carries `extra_headers`, sent
// as they are: "101", "closed without 101" or "no answer".
std::string upgrade_outcome(std::uint16_t port, std::string_view extra_headers, milliseconds timeout);

}  // namespace hostile
