// A whole connection driven by fuzzed bytes through the real connection code,
// in process, on one io_context.
//
// Input: everything up to and including the first "\r\n\r\n" is the upgrade
// request; the rest is what the client sends once the bridge has answered
// (raw WebSocket frames: masked or not, any opcode, any length). Without a
// "\r\n\r\n" the whole input is sent as the request. After the last byte the
// client shuts down its sending side, so every well-behaved run ends by itself.
//
// The bridge side gets one end of an AF_UNIX stream socket pair assigned to a
// tcp socket (every operation it makes works on it); the other end is the
// client. Host names go to an in-process lookup, never to DNS.
//
// Network safety: at start-up the process moves itself into a network
// namespace of its own (unshare(CLONE_NEWNET), or with CLONE_NEWUSER when not
// root) where only the loopback interface exists, and refuses to run if that
// fails. So whatever host a fuzzed ClientHello names, a datagram can reach
// nothing but this process's loopback: the same as running it under
// `unshare -rn`. Two UDP echo servers stand in for the game server on
// 127.0.0.1:9000 (login) and 9001 (world), the ports the seed corpus names.
//
// Checked on every run that ends by itself: no exception leaves the task; a
// refused upgrade gets no bytes at all; otherwise the bytes are a 101 followed
// by well-formed unmasked server frames: control frames, then the text reply,
// then, after an ok reply, only binary frames from the login or world port
// (after a failure reply only an empty close); nothing after a close.
#include "app/config.hpp"
#include "relay/connection.hpp"

#include "protocol/frame.hpp"
#include "base/log.hpp"

#include "testkit/ws_frames.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace qm;
using namespace std::chrono_literals;

using ClientSocket = asio::basic_stream_socket<asio::local::stream_protocol, asio::io_context::executor_type>;

constexpr std::uint16_t LOGIN_PORT = 9000;
constexpr std::uint16_t WORLD_PORT = 9001;
// A peer from the documentation range: the socket pair has no address.
const tcp::endpoint PEER_ENDPOINT(asio::ip::make_address_v4("192.0.2.1"), 4711);
const std::string PEER = "192.0.2.1:4711";

// Standard error as it was at start-up: with -close_fd_mask=2 libFuzzer later
// points fd 2 at /dev/null, and a broken invariant must still be shown.
int report_fd = STDERR_FILENO;

[[noreturn]] void fail(std::string_view what, std::string_view detail = {}) {
    const std::string text = std::string(what) + "\n" + std::string(detail) + "\n";
    [[maybe_unused]] const auto n = ::write(report_fd, text.data(), text.size());
    std::abort();
}

[[noreturn]] void refuse_to_run(const char* step) {
    std::fprintf(stderr,
                 "fuzz_connection: %s (%s).\nIt must run in a network namespace of its own so that no datagram can "
                 "leave loopback; it tried to make one and could not. Run it as root or with unprivileged user "
                 "namespaces enabled.\n",
                 step, std::strerror(errno));
    std::exit(2);
}

void write_file(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    [[maybe_unused]] const auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

// A network namespace with loopback only, then a check that nothing else is there.
void isolate_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        // Must happen before any thread starts.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) refuse_to_run("unshare");
        write_file("/proc/self/setgroups", "deny");
        write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
        write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) refuse_to_run("socket");
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) refuse_to_run("read loopback flags");
    request.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) refuse_to_run("bring loopback up");
    ::close(fd);

    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) refuse_to_run("getifaddrs");
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next)
        if (std::strcmp(i->ifa_name, "lo") != 0) {
            errno = EEXIST;
            refuse_to_run("an interface other than loopback is present");
        }
    ::freeifaddrs(list);
}

// Loopback answers for every name, with a few names reaching the other outcomes.
LookupResult fake_lookup(const std::string& host, const std::string&) {
    const auto v4 = asio::ip::address_v4::loopback();
    const auto v6 = asio::ip::address_v6::loopback();
    if (host.starts_with("nx")) return Error("Name or service not known");
    if (host.starts_with("none")) return std::vector<asio::ip::address>{};
    if (host.starts_with("v6")) return std::vector<asio::ip::address>{v6};
    return std::vector<asio::ip::address>{v6, v4};
}

Awaitable<void> echo(UdpSocket& socket) {
    std::array<std::uint8_t, 65536> buffer;
    udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await socket.async_receive_from(asio::buffer(buffer), from, use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        if (n > MAX_PACKET_BYTES) fail("datagram larger than a frame can carry");
        co_await socket.async_send_to(asio::buffer(buffer.data(), n), from, use_tuple);
    }
}

struct Process {
    WorkerContext worker;
    asio::io_context& context = worker.context();
    HostLookups lookups{&fake_lookup};
    UdpSocket login{context, udp::endpoint(asio::ip::address_v4::loopback(), LOGIN_PORT)};
    UdpSocket world{context, udp::endpoint(asio::ip::address_v4::loopback(), WORLD_PORT)};

    Process() {
        auto config = Config::from_cli(Cli{});
        if (!config) fail("default config", config.error().one_line());
        worker.data().shared = {std::make_shared<const ConnectionPolicy>(std::move(config->connection)),
                                Resolver{&lookups}};
        asio::co_spawn(context, echo(login), asio::detached);
        asio::co_spawn(context, echo(world), asio::detached);
    }
};
Process* process = nullptr;

// Runs every handler that is ready, until none is. The echo servers keep the
// context from running out of work.
void settle(asio::io_context& context) {
    while (context.poll() != 0) {
    }
}

struct Client {
    explicit Client(asio::io_context& context) : socket(context), gate(context, std::chrono::steady_clock::time_point::max()) {}
    ClientSocket socket;
    asio::steady_timer gate;  // holds the frames back until the bridge has answered the request
    bool released = false;
    bool writer_done = false;
    bool reader_done = false;
    std::string received;
};

Awaitable<void> write_client(Client& client, std::string_view request, std::string_view frames) {
    co_await asio::async_write(client.socket, asio::buffer(request), use_tuple);
    if (!client.released) co_await client.gate.async_wait(use_tuple);
    if (!frames.empty()) co_await asio::async_write(client.socket, asio::buffer(frames), use_tuple);
    error_code ignored;
    client.socket.shutdown(asio::socket_base::shutdown_send, ignored);
    client.writer_done = true;
}

Awaitable<void> read_client(Client& client) {
    std::array<char, 16384> buffer;
    for (;;) {
        auto [ec, n] = co_await client.socket.async_read_some(asio::buffer(buffer), use_tuple);
        client.received.append(buffer.data(), n);
        if (ec) break;
    }
    client.reader_done = true;
}

struct ServerFrame {
    bool fin;
    unsigned rsv;
    unsigned opcode;
    bool masked;
    std::string_view payload;
};

// The next frame at the front of `out`, or nullopt when it is cut short.
std::optional<ServerFrame> next_frame(std::string_view& out, std::string_view whole) {
    const auto head = testkit::read_frame_head(reinterpret_cast<const unsigned char*>(out.data()), out.size());
    if (!head) return std::nullopt;
    const std::size_t length_bytes = head->size - 2 - (head->masked ? 4 : 0);
    if ((length_bytes == 2 && head->payload_length < 126) || (length_bytes == 8 && head->payload_length <= 0xffff))
        fail("frame length not in its shortest form", whole);
    if (out.size() - head->size < head->payload_length) return std::nullopt;
    const auto length = static_cast<std::size_t>(head->payload_length);
    ServerFrame frame{head->fin(), (head->first_byte >> 4) & 0x7u, static_cast<unsigned>(head->opcode()), head->masked,
                      out.substr(head->size, length)};
    out.remove_prefix(head->size + length);
    return frame;
}

bool refused_upgrade(const Result<void>& outcome) {
    return !outcome && outcome.error().messages().front() == "[" + PEER + "] websocket handshake";
}

bool protocol_failure(const Result<void>& outcome, std::string_view close_body) {
    if (outcome || outcome.error().messages().front() != "ws read during handshake" || close_body.size() != 2) return false;
    const auto code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(close_body[0]) << 8 |
                                                 static_cast<std::uint8_t>(close_body[1]));
    return code == 1002 || code == 1007 || code == 1009;
}

void check_output(const std::string& received, const Result<void>& outcome) {
    if (refused_upgrade(outcome)) {
        if (!received.empty()) fail("a refused upgrade was answered", received);
        return;
    }
    if (received.empty()) return;  // the request never completed
    static constexpr std::string_view switching = "HTTP/1.1 101 Switching Protocols\r\n";
    if (!received.starts_with(switching)) fail("the answer is not a 101", received);
    const auto header_end = received.find("\r\n\r\n");
    if (header_end == std::string::npos) fail("101 without the end of its header", received);

    std::string_view out = std::string_view(received).substr(header_end + 4);
    enum class Stage { before_reply, relaying, failure_sent, closed } stage = Stage::before_reply;
    while (!out.empty()) {
        const auto frame = next_frame(out, received);
        if (!frame) break;  // a write cut short when the connection ended
        if (frame->masked || frame->rsv != 0 || !frame->fin) fail("server frame with mask, rsv or no fin", received);
        if (stage == Stage::closed) fail("frame after the close frame", received);
        switch (frame->opcode) {
            case 0x8:
                // After a failure reply the close is empty, unless the client broke the
                // protocol: then it carries the status that says how.
                if (stage == Stage::failure_sent && !frame->payload.empty() && !protocol_failure(outcome, frame->payload))
                    fail("close after the failure reply has a body", received);
                stage = Stage::closed;
                break;
            case 0x9:
            case 0xa:
                if (frame->payload.size() > 125) fail("control frame too long", received);
                if (stage == Stage::failure_sent) fail("control frame after the failure reply", received);
                break;
            case 0x1:
                if (stage != Stage::before_reply) fail("a second text frame", received);
                if (frame->payload.starts_with(R"({"v":1,"ok":true,"ip":")")) {
                    stage = Stage::relaying;
                } else if (frame->payload.starts_with(R"({"v":1,"ok":false,"error":")")) {
                    if (outcome) fail("failure reply on a connection that ended well", received);
                    stage = Stage::failure_sent;
                } else {
                    fail("text frame is not a reply", received);
                }
                if (!frame->payload.ends_with("}")) fail("reply is not one JSON object", received);
                break;
            case 0x2: {
                if (stage != Stage::relaying) fail("binary frame before an ok reply", received);
                if (frame->payload.size() < PORT_PREFIX_BYTES || frame->payload.size() > MAX_FRAME_BYTES)
                    fail("binary frame of the wrong size", received);
                const auto port = static_cast<std::uint16_t>(static_cast<std::uint8_t>(frame->payload[0]) << 8 |
                                                             static_cast<std::uint8_t>(frame->payload[1]));
                if (port != LOGIN_PORT && port != WORLD_PORT) fail("datagram from a port off the route", received);
                break;
            }
            default: fail("server frame with an unknown opcode", received);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Runs before libFuzzer applies -close_fd_mask.
    report_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    isolate_network();
    std::signal(SIGPIPE, SIG_IGN);
    // Every log line is formatted (its arguments are code under test too);
    // scripts/fuzz.sh sends them to /dev/null with -close_fd_mask=2.
    ::setenv("QUELLMARSH_LOG", "trace", 0);
    log::init_from_env();
    process = new Process;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find("\r\n\r\n");
    const std::string_view request = split == std::string_view::npos ? input : input.substr(0, split + 4);
    const std::string_view frames = split == std::string_view::npos ? std::string_view{} : input.substr(split + 4);

    auto& context = process->context;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
    TcpSocket server(context);
    server.assign(tcp::v4(), fds[0]);
    Client client(context);
    client.socket.assign(asio::local::stream_protocol(), fds[1]);

    std::optional<Result<void>> outcome;
    auto connection = std::make_unique<Connection>(std::move(server), PEER_ENDPOINT, process->worker.data());
    // Gone once it has ended, on a turn of its own: it is still in its callback.
    connection->start([&](Result<void> result) {
        outcome = std::move(result);
        asio::post(context, [owned = std::move(connection)] {});
    });
    asio::co_spawn(context, read_client(client), asio::detached);
    asio::co_spawn(context, write_client(client, request, frames), asio::detached);

    // The request, and whatever the bridge makes of it, before any frame.
    settle(context);
    client.released = true;
    client.gate.cancel();

    const auto finished = [&] { return outcome && client.reader_done && client.writer_done; };
    const auto run_until = [&](std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!finished()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            context.run_one_for(deadline - now);
        }
    };
    run_until(200ms);
    const bool ended_by_itself = finished();
    if (!ended_by_itself) {
        // Slow run (or a bridge that waits for more): the client goes away.
        error_code ignored;
        client.socket.close(ignored);
        run_until(5s);
        if (!finished()) fail("the connection outlived its client");
    }
    settle(context);
    if (ended_by_itself) check_output(client.received, *outcome);
    return 0;
}
