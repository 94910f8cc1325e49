#pragma once

// Fixtures for end-to-end tests: the bridge binary as a child process, a
// WebSocket client and a UDP game server, all on loopback.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "testkit/name_server.hpp"
#include "testkit/dns_wire.hpp"
#include "testkit/netns.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto TIMEOUT = 10s;

// The bridge binary with its standard error collected line by line.
class Bridge {
public:
    // Each field has an initializer, so a designated initializer may leave
    // any out without -Wmissing-field-initializers.
    struct Options {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
        std::vector<std::pair<std::string, std::string>> env = {};  // added to the environment
        bool wait_for_listening = true;
        std::optional<std::uint64_t> nofile_limit = {};  // RLIMIT_NOFILE for the child
        // Files laid over system files (file, path) in a mount namespace of
        // the child's own, e.g. a hosts file.
        std::vector<std::pair<std::string, std::string>> overlays = {};
        // A network namespace for the child to join, as a file such as
        // /run/netns/NAME; empty: the test's own.
        std::string netns = {};
        // JOURNAL_STREAM names the pipe that standard error goes to, as a
        // service manager names its journal stream.
        bool stderr_as_journal = false;
    };

    Bridge() : Bridge(Options{}) {}
    explicit Bridge(Options options);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    std::uint16_t port() const { return port_; }
    // The metrics listener's port from its start-up line; 0 when there is none.
    std::uint16_t metrics_port();
    pid_t pid() const { return pid_; }

    // Waits for a line containing `needle`; returns it, or nullopt on timeout.
    std::optional<std::string> wait_for_line(const std::string& needle,
                                             std::chrono::milliseconds timeout = TIMEOUT);
    std::vector<std::string> lines() const;
    bool has_line(const std::string& needle) const;
    // How many lines so far contain `needle`.
    std::size_t count_lines(const std::string& needle) const;
    // Waits for the process to exit by itself; returns its exit status, or
    // 128 + the signal's number when a signal ended it.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = TIMEOUT);
    void signal(int signo) const;

private:
    void read_stderr(int fd);

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool eof_ = false;
    std::optional<int> exit_status_;
};

// Runs a whole command to completion; captures stdout, stderr and status.
struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};
CommandResult run_bridge_command(const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env = {});

// A blocking WebSocket client; every operation fails the test after TIMEOUT
// instead of hanging.
class WsClient {
public:
    struct Message {
        bool text = false;
        std::string data;
    };

    explicit WsClient(std::uint16_t port, const std::string& target = "/",
                      std::function<void(websocket::request_type&)> decorate = {});
    ~WsClient();

    void send_text(const std::string& text);
    void send_binary(const std::string& bytes);
    void send_frame(std::uint16_t port, const std::string& payload);
    void ping(const std::string& payload);
    void close();

    // The next data message; error when the connection closes or fails.
    std::pair<boost::system::error_code, Message> read(std::chrono::milliseconds timeout = TIMEOUT);
    // Reads until the connection ends; true if it ended with a close frame that has an empty body.
    bool read_until_closed_with_empty_close(std::chrono::milliseconds timeout = TIMEOUT);
    std::vector<std::string> control_frames() const;  // "ping:..", "pong:..", "close:.."
    std::uint16_t local_port() const { return local_port_; }
    websocket::stream<tcp::socket>& stream() { return ws_; }

    // Sends a handshake and returns the reply text.
    std::string handshake(const std::string& json);

private:
    template <class Op>
    auto run(Op&& op, std::chrono::milliseconds timeout);

    asio::io_context context_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    std::vector<std::string> control_;
    std::uint16_t local_port_ = 0;
};

// Loopback UDP sockets standing in for a game server's login and world ports.
class UdpServer {
public:
    // Two ports on one loopback address: "127.0.0.1" or "::1".
    explicit UdpServer(const char* address = "127.0.0.1");
    ~UdpServer();
    std::uint16_t login_port() const { return ports_[0]; }
    std::uint16_t world_port() const { return ports_[1]; }

    struct Datagram {
        std::string data;
        std::uint16_t source_port = 0;
    };
    // Waits on login (0) or world (1).
    std::optional<Datagram> receive(int which, std::chrono::milliseconds timeout = TIMEOUT);
    // To `to_port` on the server's own loopback address.
    void send(int which, const std::string& data, std::uint16_t to_port);
    // Answers every datagram on both ports with the same bytes until destroyed.
    void start_echo();

private:
    int fds_[2] = {-1, -1};
    std::uint16_t ports_[2] = {0, 0};
    std::string address_;
    std::thread echo_;
    int stop_pipe_[2] = {-1, -1};
};

// A fresh directory under the system's temporary directory, removed with
// everything in it afterwards.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Host lookups that wait until the test ends: the bridge's hosts file is a
// FIFO that nothing ever opens for writing, so a lookup's open of it never
// returns, and the bridge consults no other source, so no lookup leaves the
// machine. Pass overlays() to the bridge's options.
class HeldLookups {
public:
    HeldLookups();
    std::vector<std::pair<std::string, std::string>> overlays() const;
    // Whether a thread of `pid` waits in the open of a FIFO for a writer.
    static bool one_is_waiting(pid_t pid);

private:
    ScratchDir dir_;
    std::string hosts_ = dir_.path() + "/hosts";
    std::string nsswitch_ = dir_.path() + "/nsswitch.conf";
};

// ------------------------------------------------------------ network namespaces

// Runs `work` on a thread of its own inside the network namespace `netns`
// (a file such as /run/netns/NAME): the sockets it opens stay there.
inline void in_netns(const std::string& netns, const std::function<void()>& work) {
    testkit::in_network_namespace(netns, work);
}

// Runs ip(8); throws with what it said when it fails.
using testkit::ip;

// Two network namespaces of the test's own joined by a veth pair: the bridge
// and its game server on one side, the client on the other. Their addresses
// exist nowhere else, and neither namespace has a route out. Throws when
// namespaces cannot be made here.
class SplitNetwork {
public:
    static constexpr const char* BRIDGE_ADDRESS = "192.0.2.1";
    static constexpr const char* CLIENT_ADDRESS = "192.0.2.2";

    SplitNetwork();
    ~SplitNetwork() { remove(); }
    SplitNetwork(const SplitNetwork&) = delete;
    SplitNetwork& operator=(const SplitNetwork&) = delete;

    std::string bridge_netns() const { return "/run/netns/" + bridge_; }
    std::string client_netns() const { return "/run/netns/" + client_; }

    // The client's side of the link goes down: from then on nothing of the
    // client's crosses it, not even a FIN or a reset.
    void cut_client_link();

private:
    // The veth pair goes with its namespaces.
    void remove() noexcept;

    std::string bridge_ = "qm-e2e-" + std::to_string(::getpid()) + "-bridge";
    std::string client_ = "qm-e2e-" + std::to_string(::getpid()) + "-client";
    bool bridge_added_ = false, client_added_ = false;
};

// A network namespace of the test's own with nothing but its loopback, up:
// whatever the bridge, a name server and clients reach in there exists
// nowhere else. Throws when namespaces cannot be made here.
class LoopbackNetwork {
public:
    LoopbackNetwork() = default;
    ~LoopbackNetwork();
    LoopbackNetwork(const LoopbackNetwork&) = delete;
    LoopbackNetwork& operator=(const LoopbackNetwork&) = delete;

    std::string netns() const { return namespace_.path(); }

private:
    testkit::NetworkNamespace namespace_{"qm-e2e-" + std::to_string(::getpid()) + "-lo"};
};

// A name server of the test's own on 127.0.0.1:53 inside a network namespace
// the test made (testkit::NameServer), with the files that send the
// bridge's lookups to it.
class NameServer {
public:
    static constexpr std::uint16_t A = testkit::DNS_TYPE_A, AAAA = testkit::DNS_TYPE_AAAA;

    // `addresses`: name -> the IPv4 address of its A record.
    NameServer(const std::string& netns, std::map<std::string, std::string> addresses)
        : server_(addresses, netns) {}

    // Queries so far for `name` (as asked, lower case) of `type`.
    int queries(const std::string& name, std::uint16_t type) const;
    // Names asked about so far, whatever the type.
    std::size_t names_asked() const { return server_.names_asked(); }

    // Files to lay over the bridge's /etc/resolv.conf, /etc/hosts (`hosts`)
    // and /etc/nsswitch.conf ("hosts: files dns"): every lookup of a name the
    // hosts file does not list asks this server, waiting `timeout_seconds`
    // for an answer, once.
    std::vector<std::pair<std::string, std::string>> overlays(int timeout_seconds, const std::string& hosts = "") const;

private:
    testkit::NameServer server_;
    ScratchDir dir_;
};

// Host lookups answered from a hosts file of the test's own and from
// nothing else, so that no lookup leaves the machine: a name it does not
// list fails at once. Pass overlays() to the bridge's options.
class HostsFile {
public:
    explicit HostsFile(const std::string& content = "");
    std::vector<std::pair<std::string, std::string>> overlays() const;

private:
    ScratchDir dir_;
    std::string hosts_ = dir_.path() + "/hosts";
    std::string nsswitch_ = dir_.path() + "/nsswitch.conf";
};

// Polls `done` every 10 ms until it holds or `timeout` passes.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = TIMEOUT) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A UDP socket on an IPv4 or IPv6 address, an ephemeral port by default, for
// sending from a third port.
int bind_udp(std::uint16_t port = 0, const char* address = "127.0.0.1");
std::uint16_t local_port(int fd);
std::string hello(std::uint16_t login_port, std::optional<std::uint16_t> world_port = std::nullopt,
                  const std::string& host = "127.0.0.1");
std::string frame_of(std::uint16_t port, const std::string& payload);
std::string random_bytes(std::size_t n, unsigned seed);
// Open descriptors of a process.
std::size_t open_fds(pid_t pid);

// The peer address, "[ip:port]", of the connection that the bridge routed to
// the server's login and world ports on 127.0.0.1; nullopt if none was.
std::optional<std::string> routed_peer(Bridge& bridge, const UdpServer& server);

// Kernel-side figures of a process, for leak and load checks.
std::uint64_t cpu_ticks(pid_t pid);   // utime + stime, in clock ticks
std::uint64_t vm_rss_kib(pid_t pid);  // resident set size
std::uint64_t rss_anon_kib(pid_t pid);  // its anonymous part: the heap and stacks, not the code
// A plain blocking TCP socket connected to an IPv4 address, loopback by
// default, from `source` when given (another loopback address, say).
int connect_tcp(std::uint16_t port, const char* address = "127.0.0.1", const char* source = nullptr);
// "[address:port]" of a socket's own end, as the bridge names its peer.
std::string local_peer(int fd);
// Everything up to an orderly end of stream; nullopt on a reset or a timeout.
std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds timeout = TIMEOUT);
// How many bytes arrive until the stream ends, orderly or not, or TIMEOUT
// passes without any.
std::size_t bytes_until_end(int fd);
// The whole response to `request` on 127.0.0.1:port, or "(no orderly end)".
std::string http_ask(std::uint16_t port, const std::string& request);
// The whole response to a GET of `path` on 127.0.0.1:port.
std::string http_get(std::uint16_t port, const std::string& path);
// A response's first line, without its CRLF.
std::string status_line(const std::string& response);
// What follows a response's head.
std::string body_of(const std::string& response);
// The samples of one scrape of the metrics listener on 127.0.0.1:port, by
// name with their labels; empty when it did not answer 200.
std::map<std::string, double> scrape_metrics(std::uint16_t port);
// The samples of a metrics response, head included.
std::map<std::string, double> metric_samples(const std::string& response);
// The errno of a TCP connect to 127.0.0.1:port; 0 when it connected (then closed).
int connect_error(std::uint16_t port);
// Makes close() send a reset instead of a FIN.
void set_linger_zero(int fd);
// Connecting and closing a few clients one after another makes the
// descriptor count a stable baseline.
void wake_workers(Bridge& bridge, int connections = 8);

// Descriptors a bridge of `workers` workers holds once it listens, before any
// connection: the standard streams, the main thread's event loop and signal
// pipe, and each worker's event loop and listener.
constexpr std::uint64_t startup_descriptors(std::uint64_t workers) { return 3 + 5 + 4 * workers; }
// What --metrics-listen adds: its listener, the descriptor it keeps spare for a
// scrape during exhaustion (and the one it refills it from), and the two
// /proc files its process figures are read through.
inline constexpr std::uint64_t METRICS_DESCRIPTORS = 5;

// How many refused connections the bridge's summaries say it held back: the
// sum of N over the lines "suppressed N more refused connections" that hold `kind`.
std::uint64_t refusals_held_back(const Bridge& bridge, const std::string& kind);

// Peak descriptors and memory of a process while something runs.
class Sampler {
public:
    explicit Sampler(pid_t pid)
        : thread_([this, pid] {
              while (!stop_) {
                  peak_fds_ = std::max(peak_fds_.load(), open_fds(pid));
                  peak_rss_ = std::max(peak_rss_.load(), vm_rss_kib(pid));
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~Sampler() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t peak_fds() const { return peak_fds_; }
    std::uint64_t peak_rss() const { return peak_rss_; }

private:
    std::atomic<bool> stop_ = false;
    std::atomic<std::size_t> peak_fds_ = 0;
    std::atomic<std::uint64_t> peak_rss_ = 0;
    std::thread thread_;
};

}  // namespace e2e
