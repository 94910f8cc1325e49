#pragma once

// A WebSocket client made of a plain socket and frames built by the test kit
// (tests/testkit), for sending what a well-behaved client never would. The
// frames it sends are masked with one fixed key.

#include "harness.hpp"

#include <cstdint>
#include <optional>
#include <string>

using SSL = struct ssl_st;

namespace e2e {

// One frame as the bridge sent it (server frames are never masked).
struct ServerFrame {
    int opcode = 0;
    std::string payload;
    // When the read that completed it returned: a frame taken later from
    // what was read with another one arrived no later than that.
    std::chrono::steady_clock::time_point received = {};
};

// A client frame with this first byte (FIN, RSV bits, opcode), masked.
std::string masked(std::uint8_t first_byte, const std::string& payload);
// The same without a mask, which a server must refuse.
std::string unmasked(std::uint8_t first_byte, const std::string& payload);
// A masked frame whose length is written in the 64-bit form whatever its size.
std::string masked_long_form(std::uint8_t first_byte, const std::string& payload);
// A masked frame header announcing `length` bytes, without the payload.
std::string masked_header(std::uint8_t first_byte, std::uint64_t length);
std::string close_payload(std::uint16_t code);
// The upgrade request a browser would send, with `extra_headers` (whole
// lines, each ending in CRLF) before its end.
std::string upgrade_request(const std::string& extra_headers = {});

// How long a client that pauses in the middle of what it sends waits.
inline constexpr auto PAUSE = 300ms;

// Upgrades on construction and never closes its end until destroyed, as a
// browser that waits for the server to drop the connection.
class RawClient {
public:
    // What a client sends around its upgrade request, and where from.
    struct Approach {
        std::string before_request = {};  // a PROXY protocol header, say
        bool byte_by_byte = false;        // `before_request` in reads of their own
        // Non-zero: `before_request` in two sends, PAUSE apart, the first of this many bytes.
        std::size_t pause_after = 0;
        std::string extra_headers = {};   // whole lines, each ending in CRLF
        const char* source = nullptr;     // the local address; none: the system's choice
        bool tls = false;                 // wss: TLS after `before_request`, any certificate accepted
    };

    // To an IPv4 address, loopback by default.
    explicit RawClient(std::uint16_t port, const char* address = "127.0.0.1");
    // To 127.0.0.1; throws when the bridge does not answer with its 101.
    RawClient(std::uint16_t port, const Approach& approach);
    // To an IPv4 address, the way `approach` says (from its source, say).
    RawClient(std::uint16_t port, const char* address, const Approach& approach);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    std::string peer() const;
    void send(const std::string& bytes) const;
    // Sends all of `bytes`, waiting at most TIMEOUT; false when the bridge
    // ended the connection (or stopped reading) first.
    bool try_send(const std::string& bytes) const;
    // Sends the hello as one masked text frame; returns the reply's text.
    std::string handshake(const std::string& json);

    // The next frame, whole; nullopt once the stream has ended or on timeout.
    std::optional<ServerFrame> next_frame(std::chrono::milliseconds timeout = TIMEOUT);
    // Reads until the bridge ends the stream; true on an orderly end of
    // stream within the time limit (over TLS: a close_notify, then the end).
    bool sees_end_of_stream();

    // Over TLS: the serial number of the certificate the bridge served, in hex.
    std::string served_serial() const;

private:
    bool wait_readable(std::chrono::milliseconds timeout) const;
    bool read_more(std::chrono::milliseconds timeout);
    // One read from the stream: bytes, 0 at its orderly end, WOULD_BLOCK
    // when TLS has only part of a record yet, -1 on error.
    static constexpr long WOULD_BLOCK = -2;
    long receive(char* into, std::size_t size);
    std::optional<ServerFrame> take_frame();
    // The constructor's work after the connect: what comes before the
    // request, TLS, the request and its 101.
    void begin(const Approach& approach);
    void release();

    int fd_;
    SSL* tls_ = nullptr;
    std::string pending_;
    std::chrono::steady_clock::time_point last_read_ = {};
    bool ended_ = false;
    bool eof_ = false;
};

}  // namespace e2e
