/*
 * Sends datagrams to a bridge's UDP port from sources that its client's hello did not name, and
 * measures what they cost the bridge. wrong_source_flood first sets up a real session and relays
 * one datagram each way, which is also how it learns that UDP port. run_flood then runs once for
 * each entry of FLOODS, on the same session, and reports differences between readings taken before
 * and after. Last, the session must relay once more, and the bridge's own drop counters are read
 * from its metrics. The client and the login socket have to stay open throughout, as they are the
 * session.
 */
#include "bridge_process.hpp"
#include "metrics_scrape.hpp"
#include "scenarios.hpp"
#include "ws_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <thread>

namespace hostile {

namespace {

constexpr int DATAGRAMS = 10'000;
constexpr int BATCH = 64;
// The sender waits while the bridge's socket holds this much: what is
// measured is what the bridge does per datagram, not what the kernel drops
// in front of it.
constexpr std::uint64_t QUEUE_CEILING = 96 * 1024;
// One limit for sending and draining together.
constexpr milliseconds FLOOD_BOUND{20'000};
constexpr milliseconds QUIET{2'000};
constexpr milliseconds QUIET_BOUND{12'000};
constexpr milliseconds REPLY_TIMEOUT{5'000};

struct Flood {
    const char* label;
    const char* source_address;
};
constexpr std::array<Flood, 2> FLOODS = {{{"wrong port", "127.0.0.1"}, {"wrong address (127.0.0.2)", "127.0.0.2"}}};

// Builds names such as "2 wrong port: log lines". run_flood must pass the same words as rows(), or
// Report::set adds a new row and leaves the declared one a dash.
std::string row(const Flood& flood, const char* what) { return std::string("2 ") + flood.label + ": " + what; }

const std::string RELAYED = "2 server datagram relayed afterwards";
const std::string DROPPED = "2 quellmarsh_datagrams_dropped_total";

// Two floods with five rows each, and the two closing rows, make twelve.
std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const auto& flood : FLOODS)
        for (const char* what :
             {"datagrams taken (lost in the kernel)", "log lines", "log bytes", "time to take them", "bridge CPU"})
            out.push_back(row(flood, what));
    out.push_back(RELAYED);
    out.push_back(DROPPED);
    return out;
}

// Throws when the socket no longer exists, so a bridge that exits during a flood ends the scenario
// instead of looking like an empty queue.
std::uint64_t queue_of(std::uint16_t port) {
    const auto state = udp_socket_state(port);
    if (!state) fail("the bridge's UDP socket is gone");
    return state->receive_queue_bytes;
}

// Sends DATAGRAMS from `source` to the bridge's UDP port, at the pace the
// bridge takes them, and waits until its socket is empty.
void run_flood(const Flood& flood, BridgeProcess& bridge, std::uint16_t bridge_udp_port, Report& report) {
    const auto source = bind_udp(flood.source_address, 0);
    auto to = ipv4("127.0.0.1", bridge_udp_port);
    // The text takes 24 of the 32 bytes; the rest stay zero and are sent too.
    std::array<char, 32> payload{};
    std::snprintf(payload.data(), payload.size(), "not from the game server");
    std::array<iovec, BATCH> iov{};
    std::array<mmsghdr, BATCH> messages{};
    // The messages share one address and one payload, so these locals must live until the last
    // sendmmsg.
    for (int i = 0; i < BATCH; ++i) {
        iov[i] = {payload.data(), payload.size()};
        messages[i].msg_hdr.msg_name = &to;
        messages[i].msg_hdr.msg_namelen = sizeof to;
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }

    // The kernel counts drops over the life of the socket, so the second flood needs its own
    // starting value.
    const auto drops_before = udp_socket_state(bridge_udp_port).value_or(UdpSocketState{}).drops;
    const auto log_before = bridge.log().stats();
    const double cpu_before = process_cpu_seconds(bridge.pid());
    const auto start = Clock::now();
    const auto deadline = start + FLOOD_BOUND;
    int sent = 0;
    while (sent < DATAGRAMS && Clock::now() < deadline) {
        // The queue is checked before each batch and not within it, so it can pass the ceiling by
        // up to one batch.
        if (queue_of(bridge_udp_port) > QUEUE_CEILING) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        // If full batches go out, 156 of them make 9984 datagrams and the last one has 16.
        const int n =
            ::sendmmsg(source.get(), messages.data(), static_cast<unsigned>(std::min(BATCH, DATAGRAMS - sent)), 0);
        if (n < 0) fail_errno("sendmmsg");
        // sendmmsg may send fewer than asked; the loop goes on from what was really sent.
        sent += n;
    }
    while (queue_of(bridge_udp_port) > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    // Read again because the loop above also ends at the deadline, with data still queued.
    const bool drained = queue_of(bridge_udp_port) == 0;
    // Time and processor use are taken before the wait for the log, which would otherwise be
    // counted in both.
    const double took = seconds_since(start);
    const double cpu = process_cpu_seconds(bridge.pid()) - cpu_before;
    // Log output can trail behind the socket, so the log is read only after this wait.
    bridge.log().wait_quiet(QUIET, QUIET_BOUND);
    const auto log_after = bridge.log().stats();
    const auto drops = udp_socket_state(bridge_udp_port).value_or(UdpSocketState{}).drops - drops_before;

    // Sent less lost: 10000 sent with 12 drops reads "9988 (12)".
    report.set(row(flood, "datagrams taken (lost in the kernel)"),
               std::to_string(sent - static_cast<int>(drops)) + " (" + std::to_string(drops) + ")");
    report.set(row(flood, "log lines"), std::to_string(log_after.lines - log_before.lines));
    report.set(row(flood, "log bytes"), std::to_string(log_after.bytes - log_before.bytes));
    report.set(row(flood, "bridge CPU"), duration_text(cpu));
    report.set(row(flood, "time to take them"),
               drained ? duration_text(took)
                       : "> " + duration_text(FLOOD_BOUND.count() / 1e3) + ", " + std::to_string(sent) + " sent");
}

// The next datagram on `fd` within the time, with its source port.
std::optional<std::uint16_t> receive_from(int fd, milliseconds timeout) {
    // No datagram in time and a failed read both give nothing; the content is thrown away, as
    // callers need only the port.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[2048];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &size) < 0) return std::nullopt;
    return ntohs(from.sin_port);
}

void send_to(int fd, std::uint16_t port, std::string_view payload) {
    const auto to = ipv4("127.0.0.1", port);
    if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        fail_errno("sendto the bridge");
}

// Whether `payload`, sent from the login port, reaches the client behind it.
std::optional<double> relayed(int login, std::uint16_t login_port, std::uint16_t bridge_udp_port, WsClient& client,
                              const std::string& payload) {
    const auto start = Clock::now();
    send_to(login, bridge_udp_port, payload);
    const auto deadline = start + REPLY_TIMEOUT;
    // Skips frames with other content until the expected one arrives; when no frame comes, the
    // loop ends without a result.
    while (auto frame = client.read_frame(left_until(deadline)))
        if (frame->payload == port_frame(login_port, payload)) return seconds_since(start);
    return std::nullopt;
}

}  // namespace

// Built during static initialization, in order of definition within the file, so it must stay
// below FLOODS, RELAYED and DROPPED, which rows() reads.
const std::vector<std::string> WRONG_SOURCE_FLOOD_ROWS = rows();

void wrong_source_flood(const Setting& setting, Report& report) {
    BridgeOptions options;
    options.binary = setting.binary;
    options.metrics = true;
    options.netns_path = setting.netns_path;
    options.log_copy = setting.log_copy("flood");
    BridgeProcess bridge(options);

    const auto login = bind_udp("127.0.0.1", 0);
    const auto world = bind_udp("127.0.0.1", 0);
    const auto login_port = local_port(login.get());
    WsClient client(bridge.port(), REPLY_TIMEOUT);
    client.send_text(hello_json("127.0.0.1", login_port, local_port(world.get())));
    const auto reply = client.read_reply(REPLY_TIMEOUT);
    if (!reply || reply->find("\"ok\":true") == std::string::npos) fail("hello refused: " + reply.value_or("no reply"));

    // The bridge's UDP port for this connection: the source of what it relays.
    client.send_binary(port_frame(login_port, "hello, server"));
    // The frame named the login port, so the relayed datagram arrives on that socket, and its
    // source port is where the floods are aimed.
    const auto bridge_udp_port = receive_from(login.get(), REPLY_TIMEOUT);
    if (!bridge_udp_port) fail("the bridge relayed nothing to the game server");
    // Shows that relaying works before the floods, so a failure afterwards can be put down to
    // them. The two payloads differ, so a late first frame cannot pass for the second.
    if (!relayed(login.get(), login_port, *bridge_udp_port, client, "before the floods"))
        fail("nothing relayed to the client");

    for (const auto& flood : FLOODS) run_flood(flood, bridge, *bridge_udp_port, report);

    const auto after = relayed(login.get(), login_port, *bridge_udp_port, client, "after the floods");
    report.set(RELAYED, after ? "yes, in " + duration_text(*after)
                              : "no (nothing in " + duration_text(REPLY_TIMEOUT.count() / 1e3) + ")");

    const auto scrape = scrape_metrics(bridge.metrics_port(), REPLY_TIMEOUT);
    if (!scrape.body) {
        report.set(DROPPED, "scrape failed: " + scrape.failure);
        return;
    }
    std::string counts;
    for (const char* reason : {"source_port", "source_ip"}) {
        // sample compares the whole series text, so the label must be written just as the bridge
        // exposes it.
        const auto value =
            sample(*scrape.body, std::string("quellmarsh_datagrams_dropped_total{reason=\"") + reason + "\"}");
        if (!counts.empty()) counts += ", ";
        // A missing series reads "absent", which is kept apart from a counter at 0.
        counts += std::string(reason) + " " + (value ? std::to_string(static_cast<long long>(*value)) : "absent");
    }
    report.set(DROPPED, counts);
}

}  // namespace hostile
