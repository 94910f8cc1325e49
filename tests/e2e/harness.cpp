/*
 * Runs the bridge binary as a child process and plays the peers it talks to: WebSocket clients,
 * UDP servers, raw TCP and HTTP callers, and the files and network namespaces it sees. A Bridge
 * forks the child with its standard error on a pipe, and a reader thread splits that pipe into
 * lines kept under a mutex. Waiting for a line is how a test keeps in step with the bridge; the
 * constructor learns the port that way too. WsClient drives asynchronous operations on its own
 * context in the calling thread, so incoming frames are handled while one of its calls runs and
 * not in between. Setup errors throw, while many later failures are recorded with gtest.
 */
#include "harness.hpp"

#include "tool.hpp"

#include "testkit/child_namespaces.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <random>
#include <stdexcept>
#include <exception>

namespace e2e {

namespace {

// Everything the child does between fork and exec, made before the fork:
// another thread of the test may hold the allocator's lock at that moment,
// and a child that allocates would wait for it for ever. The child makes only
// system calls.
class BridgeExec {
public:
    BridgeExec(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env,
               std::optional<std::uint64_t> nofile,
               const std::vector<std::pair<std::string, std::string>>& overlays = {}, const std::string& netns = {})
        : args_(std::move(args)), nofile_(nofile), namespaces_(netns, overlays) {
        // Callers pass the arguments alone. The program name has to be in front before argv_ is
        // built from the finished list.
        args_.insert(args_.begin(), QM_BRIDGE_BINARY);
        argv_ = deploy::argv_of(args_);
        // A predictable environment: the test's own, without the log settings.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const auto name = text.substr(0, text.find('='));
            if (name == "QUELLMARSH_LOG" || name == "QUELLMARSH_LOG_STYLE" || name == "QUELLMARSH_LOG_FORMAT" ||
                name == "CLICOLOR_FORCE" || name == "JOURNAL_STREAM")
                continue;
            // An inherited variable that env also sets is dropped here and added below, so the
            // child finds the test's value alone: PATH=/bin with env {PATH, /x} leaves PATH=/x.
            // The log settings are dropped from the inherited entries only, so a test can still
            // pass them through env.
            if (std::any_of(env.begin(), env.end(), [&](const auto& set) { return set.first == name; })) continue;
            env_.emplace_back(text);
        }
        for (const auto& [name, value] : env) env_.push_back(name + "=" + value);
        envp_ = deploy::argv_of(env_);
    }

    // In the child.
    [[noreturn]] void exec() {
        // A non-null result names the step that failed. Standard error is already the parent's
        // pipe, so the message arrives among the output the test reads.
        if (const char* step = namespaces_.enter()) fails(step);
        // The bridge starts with standard streams only: an inherited client
        // socket would keep that client's connection open after the test closes it.
        ::close_range(3, ~0U, 0);
        // Soft and hard limit are set to the same value, so a bridge without privileges cannot
        // raise its own limit again.
        if (nofile_) {
            const rlimit limit{*nofile_, *nofile_};
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execve(QM_BRIDGE_BINARY, argv_.data(), envp_.data());
        ::_exit(127);
    }

private:
    // Expects errno still set by the failed step. Status 126 keeps a failed setup apart from 127,
    // which means that execve itself failed.
    [[noreturn]] static void fails(const char* step) {
        const char* reason = std::strerror(errno);
        for (const char* part : {"harness: ", step, ": ", reason, "\n"})
            (void)!::write(STDERR_FILENO, part, std::strlen(part));
        ::_exit(126);
    }

    std::vector<std::string> args_;
    std::vector<char*> argv_;
    std::vector<std::string> env_;
    std::vector<char*> envp_;
    std::optional<std::uint64_t> nofile_;
    testkit::ChildNamespaces namespaces_;
};

// Reads until end of file or an error and returns what arrived in either case. End of file needs
// every copy of the write end closed, so the caller must close its own copy first.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

// Close-on-exec keeps the pipe out of other programs the test may start; a stray copy of the write
// end would hold back the end of file the reader thread waits for. The child's copy made by dup2
// does not carry the flag and survives the exec.
Bridge::Bridge(Options options) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // JOURNAL_STREAM holds device and inode of the stream, as in "14:52311", and a program
    // compares them with its own standard error. The write end examined here is the one the child
    // gets as descriptor 2, so the two match.
    if (options.stderr_as_journal) {
        struct stat st {};
        if (::fstat(pipe_fds[1], &st) != 0) throw std::runtime_error("fstat");
        options.env.emplace_back("JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino));
    }
    BridgeExec exec(options.args, options.env, options.nofile_limit, options.overlays, options.netns);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], STDERR_FILENO);
        // Standard output is thrown away, since the pipe carries standard error alone. The spare
        // descriptor goes when exec() closes everything from 3 up.
        const int null_fd = ::open("/dev/null", O_WRONLY);
        ::dup2(null_fd, STDOUT_FILENO);
        exec.exec();
    }
    ::close(pipe_fds[1]);
    // The thread takes over the read end and closes it when done. The parent's write end is closed
    // first, or the thread would never see the end of the stream.
    reader_ = std::thread([this, fd = pipe_fds[0]] { read_stderr(fd); });
    // Without the wait the port is not read from the log, so port_ is not set on this path.
    if (!options.wait_for_listening) return;

    const auto line = wait_for_line("listening on ");
    if (!line) {
        // Reported as the test's failure, with what the bridge said, rather
        // than ending the test program with the reader still running.
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // With the child killed its end of the pipe closes and the reader finishes. After the join
        // nobody else touches lines_, so it is read below without the lock.
        reader_.join();
        std::string said;
        for (const auto& l : lines_) said += "\n  " + l;
        throw std::runtime_error("bridge did not start listening; it said:" + said);
    }
    const auto start = line->find("://") + 3;
    const auto end = line->find("  (", start);
    const auto address = line->substr(start, end - start);
    port_ = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A known exit status means wait_exit() has already reaped the child, and its pid may by now
// belong to another process, so it is not signalled again. The join comes after the kill because
// the reader runs until the pipe ends.
Bridge::~Bridge() {
    if (!exit_status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    reader_.join();
}

// Runs on the reader thread. An unfinished line stays in pending until its newline comes: reads of
// "ab\ncd" and "e\n" give the lines "ab" and "cde".
void Bridge::read_stderr(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t newline;
        // Taken after the read returns, so that a silent bridge does not keep tests from looking
        // at the lines they already have.
        std::lock_guard lock(mutex_);
        while ((newline = pending.find('\n')) != std::string::npos) {
            lines_.push_back(pending.substr(0, newline));
            pending.erase(0, newline + 1);
        }
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // A last line without a newline still counts. It is stored under the same lock as eof_, so a
    // waiter that sees the end has seen this line too.
    if (!pending.empty()) lines_.push_back(pending);
    eof_ = true;
    changed_.notify_all();
}

std::uint16_t Bridge::metrics_port() {
    const auto line = wait_for_line("serving metrics on http://");
    if (!line || !line->ends_with("/metrics")) return 0;
    const auto port = line->substr(line->rfind(':') + 1);
    return static_cast<std::uint16_t>(std::stoi(port.substr(0, port.size() - std::string("/metrics").size())));
}

// Looks through all lines since the start, so one logged before the call is found at once, and the
// earliest match is returned. Waiting twice for the same text therefore gives the same line, not a
// second occurrence. The result is empty after the timeout or when the bridge's output has ended
// without a match.
std::optional<std::string> Bridge::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : lines_)
            if (line.find(needle) != std::string::npos) {
                found = line;
                return true;
            }
        // No more lines can come after the end of the stream, so the wait stops without using up
        // the timeout.
        return eof_;
    });
    return found;
}

// Returns a copy made under the lock, because the reader may add lines while the caller goes
// through them. has_line() and count_lines() work on such a copy.
std::vector<std::string> Bridge::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool Bridge::has_line(const std::string& needle) const {
    for (const auto& line : lines())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

std::size_t Bridge::count_lines(const std::string& needle) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
}

// Adds up the counts in the summary lines that mention kind: "suppressed 12 more refused
// connections" and a later one with 5 give 17. stoull stops at the blank after the number.
// Refusals logged one by one are not included.
std::uint64_t refusals_held_back(const Bridge& bridge, const std::string& kind) {
    static const std::string SUMMARY = "suppressed ";
    std::uint64_t held_back = 0;
    for (const auto& line : bridge.lines()) {
        const auto at = line.find(SUMMARY);
        if (at == std::string::npos || line.find(" more refused connections") == std::string::npos ||
            line.find(kind) == std::string::npos)
            continue;
        held_back += std::stoull(line.substr(at + SUMMARY.size()));
    }
    return held_back;
}

// Polls every 10 ms and leaves the result empty if the child still runs at the deadline; a timeout
// of zero does not look at all. Death by a signal is given as 128 plus its number, so SIGKILL
// gives 137. The status is kept, since a child can be reaped just once, and later calls return it
// immediately.
std::optional<int> Bridge::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exit_status_ && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return exit_status_;
}

// Meant for a child not yet reaped by wait_exit(); afterwards the kernel may give the pid to
// another process.
void Bridge::signal(int signo) const { ::kill(pid_, signo); }

// Runs the binary to its end and collects both output streams. There is no timeout: the call lasts
// until the command has closed both and exited. Unlike wait_exit(), it reports death by a signal
// as -1.
CommandResult run_bridge_command(const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe");
    BridgeExec exec(args, env, std::nullopt);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        exec.exec();
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    CommandResult result;
    // Both pipes are drained at the same time. Read one after the other, a command that fills the
    // second pipe would block on it while this side waits for the end of the first.
    std::thread err_reader([&] { result.err = read_all(err_pipe[0]); });
    result.out = read_all(out_pipe[0]);
    err_reader.join();
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ScratchDir::ScratchDir() {
    // mkdtemp writes the chosen name over the X characters, so the string must be modifiable and
    // is copied to path_ only afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor; whatever could not be removed stays behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Opening a FIFO for reading blocks until someone opens it for writing. With this one in place of
// /etc/hosts, and lookups limited to files, a name lookup in the bridge hangs for as long as the
// test wants.
HeldLookups::HeldLookups() {
    if (::mkfifo(hosts_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    std::ofstream(nsswitch_) << "hosts: files\n";
}

// Pairs of the file to show and the path in the child that it covers.
std::vector<std::pair<std::string, std::string>> HeldLookups::overlays() const {
    return {{hosts_, "/etc/hosts"}, {nsswitch_, "/etc/nsswitch.conf"}};
}

// The same two overlays as HeldLookups, but with a regular file, so that lookups are answered from
// content without blocking.
HostsFile::HostsFile(const std::string& content) {
    std::ofstream(hosts_, std::ios::binary) << content;
    std::ofstream(nsswitch_) << "hosts: files\n";
}

std::vector<std::pair<std::string, std::string>> HostsFile::overlays() const {
    return {{hosts_, "/etc/hosts"}, {nsswitch_, "/etc/nsswitch.conf"}};
}

// Opening the FIFO to find out would let that lookup go on (and fail at
// once: a hosts file must be a regular file), so the threads are asked.
bool HeldLookups::one_is_waiting(pid_t pid) {
    const auto tasks = "/proc/" + std::to_string(pid) + "/task";
    // With an error code, a process that is already gone gives an empty walk and so false, not an
    // exception.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::string wchan;
        std::ifstream(task.path() / "wchan") >> wchan;
        // The kernel function in which opening a FIFO sleeps until the other end is opened; wchan
        // names the function a thread sleeps in.
        if (wchan == "wait_for_partner") return true;
    }
    return false;
}

// ---------------------------------------------------------------- WsClient

namespace {
// Runs the client's context until `done`, or cancels the socket at the deadline.
void run_until(asio::io_context& context, tcp::socket& socket, const bool& done, std::chrono::milliseconds timeout) {
    // A context that ran out of work in the previous operation counts as stopped, and would return
    // at once without this.
    context.restart();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // done is set by a handler that runs inside this very call, on this thread, so a plain bool is
    // enough.
    while (!done && std::chrono::steady_clock::now() < deadline)
        context.run_one_until(deadline);
    if (!done) {
        ADD_FAILURE() << "websocket operation timed out";
        boost::system::error_code ignored;
        // The pending handler writes to local variables of the caller. Cancelling makes it
        // complete with an error, and the extra run of up to a second lets that happen while those
        // variables still exist.
        socket.cancel(ignored);
        context.restart();
        context.run_for(1s);
    }
}
}  // namespace

// Connects over loopback and then upgrades, with the deadline on the upgrade. decorate can add to
// the request's headers and must be set before the handshake sends them. Throws if the handshake
// fails, which includes running out of time.
WsClient::WsClient(std::uint16_t port, const std::string& target,
                   std::function<void(websocket::request_type&)> decorate)
    : ws_(context_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    // Kept now, because a closed socket can no longer be asked for its port.
    local_port_ = ws_.next_layer().local_endpoint().port();
    if (decorate) ws_.set_option(websocket::stream_base::decorator(decorate));
    // 67,108,864 bytes; a larger incoming message makes the read fail.
    ws_.read_message_max(64 * 1024 * 1024);
    // Each message goes out as one frame instead of being split to the size of the write buffer.
    ws_.auto_fragment(false);
    // Called from within read operations, so control frames are noted only while one is running. A
    // ping with the payload "abc" becomes "ping:abc".
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        const char* name = kind == websocket::frame_type::ping ? "ping:" : kind == websocket::frame_type::pong ? "pong:" : "close:";
        control_.push_back(name + std::string(payload));
    });
    bool done = false;
    boost::system::error_code ec;
    ws_.async_handshake("127.0.0.1:" + std::to_string(port), target, [&](auto e) {
        ec = e;
        done = true;
    });
    run_until(context_, ws_.next_layer(), done, TIMEOUT);
    if (ec) throw std::runtime_error("websocket handshake failed: " + ec.message());
}

// Drops the TCP connection without a close frame. A test that wants an orderly end calls close()
// first.
WsClient::~WsClient() {
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
}

namespace {
// Hands start a completion handler and waits for it, which makes the asynchronous call a blocking
// one; buffers passed by reference stay valid throughout. The size has a default so that ping and
// close, which report just an error, can use the same handler.
template <class Start>
boost::system::error_code run_write(asio::io_context& context, tcp::socket& socket, Start start) {
    bool done = false;
    boost::system::error_code ec;
    start([&](boost::system::error_code e, std::size_t = 0) {
        ec = e;
        done = true;
    });
    run_until(context, socket, done, TIMEOUT);
    return ec;
}
}  // namespace

void WsClient::send_text(const std::string& text) {
    // The mode stays set on the stream, so both send methods choose theirs before each write.
    ws_.text(true);
    auto ec = run_write(context_, ws_.next_layer(), [&](auto h) { ws_.async_write(asio::buffer(text), h); });
    // In a helper this ends the helper alone: the failure is recorded, but the test goes on unless
    // it checks for it.
    ASSERT_FALSE(ec) << ec.message();
}

void WsClient::send_binary(const std::string& bytes) {
    ws_.binary(true);
    auto ec = run_write(context_, ws_.next_layer(), [&](auto h) { ws_.async_write(asio::buffer(bytes), h); });
    ASSERT_FALSE(ec) << ec.message();
}

void WsClient::send_frame(std::uint16_t port, const std::string& payload) { send_binary(frame_of(port, payload)); }

// Returns when the ping is written, not when it is answered. The pong shows up in control_frames()
// after a later read has met it.
void WsClient::ping(const std::string& payload) {
    auto ec = run_write(context_, ws_.next_layer(), [&](auto h) {
        ws_.async_ping(websocket::ping_data(payload), [h](boost::system::error_code e) mutable { h(e); });
    });
    ASSERT_FALSE(ec) << ec.message();
}

// Completes when the bridge has answered with its own close frame, so it also checks that the
// answer comes in time. Messages still arriving before that are discarded.
void WsClient::close() {
    auto ec = run_write(context_, ws_.next_layer(), [&](auto h) {
        ws_.async_close(websocket::close_code::normal, [h](boost::system::error_code e) mutable { h(e); });
    });
    ASSERT_FALSE(ec) << ec.message();
}

std::pair<boost::system::error_code, WsClient::Message> WsClient::read(std::chrono::milliseconds timeout) {
    // The read appends to the buffer, so the previous message must go first.
    buffer_.clear();
    bool done = false;
    boost::system::error_code ec;
    ws_.async_read(buffer_, [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    run_until(context_, ws_.next_layer(), done, timeout);
    // Reached when even the cancelled read did not complete. Otherwise a timeout shows as the
    // error of the cancelled read in ec.
    if (!done) return {asio::error::timed_out, {}};
    return {ec, Message{ws_.got_text(), beast::buffers_to_string(buffer_.data())}};
}

// Skips data messages until a read fails, then demands a close frame with neither code nor reason.
// The timeout applies to each read, not to the whole wait.
bool WsClient::read_until_closed_with_empty_close(std::chrono::milliseconds timeout) {
    for (;;) {
        auto [ec, message] = read(timeout);
        if (!ec) continue;
        // Answering the close may fail once the bridge has dropped the stream;
        // what counts is the close frame that arrived.
        const bool got_close = std::any_of(control_.begin(), control_.end(),
                                           [](const std::string& f) { return f.rfind("close:", 0) == 0; });
        return got_close && ws_.reason().code == websocket::close_code::none && ws_.reason().reason.empty();
    }
}

std::vector<std::string> WsClient::control_frames() const { return control_; }

// The first exchange after the WebSocket upgrade: sends json and returns the next message,
// expected to be text. A failed expectation is recorded and whatever arrived is still returned.
std::string WsClient::handshake(const std::string& json) {
    send_text(json);
    auto [ec, reply] = read();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(reply.text);
    return reply.data;
}

// ---------------------------------------------------------------- UDP

namespace {

// An address and port in either family.
struct SocketAddress {
    sockaddr_storage storage{};
    // Length of the address family in use, which bind and sendto want, rather than that of the
    // whole storage.
    socklen_t size = 0;
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// A colon marks IPv6, as in "::1", since a dotted IPv4 address has none. Only numeric addresses
// are accepted; a host name throws.
SocketAddress socket_address(const char* address, std::uint16_t port) {
    SocketAddress out;
    if (std::string_view(address).find(':') != std::string_view::npos) {
        auto& sin6 = reinterpret_cast<sockaddr_in6&>(out.storage);
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        if (::inet_pton(AF_INET6, address, &sin6.sin6_addr) != 1) throw std::runtime_error("bad address");
        out.size = sizeof sin6;
    } else {
        auto& sin = reinterpret_cast<sockaddr_in&>(out.storage);
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        if (::inet_pton(AF_INET, address, &sin.sin_addr) != 1) throw std::runtime_error("bad address");
        out.size = sizeof sin;
    }
    return out;
}

std::uint16_t port_of(const sockaddr_storage& address) {
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                                               : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace

// Port 0 lets the kernel choose a free one, which local_port() then tells. The caller owns the
// descriptor.
int bind_udp(std::uint16_t port, const char* address) {
    auto bound = socket_address(address, port);
    const int fd = ::socket(bound.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (::bind(fd, bound.get(), bound.size) != 0) throw std::runtime_error("udp bind");
    return fd;
}

std::uint16_t local_port(int fd) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    return port_of(local);
}

UdpServer::UdpServer(const char* address) : address_(address) {
    for (int i = 0; i < 2; ++i) {
        fds_[i] = bind_udp(0, address);
        ports_[i] = local_port(fds_[i]);
    }
}

// The byte in the pipe wakes the echo thread from poll. It is joined before the sockets are
// closed, because a closed descriptor number could be given out again while the thread still used
// it.
UdpServer::~UdpServer() {
    if (echo_.joinable()) {
        (void)!::write(stop_pipe_[1], "x", 1);
        echo_.join();
        ::close(stop_pipe_[0]);
        ::close(stop_pipe_[1]);
    }
    for (int fd : fds_) ::close(fd);
}

// The buffer is larger than any UDP payload, so nothing is cut off. An empty datagram is a valid
// result, and hence only n < 0 counts as an error. After start_echo() the echo thread reads the
// same sockets and would compete for the datagrams.
std::optional<UdpServer::Datagram> UdpServer::receive(int which, std::chrono::milliseconds timeout) {
    pollfd p{fds_[which], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[65536];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fds_[which], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    return Datagram{std::string(buf, static_cast<std::size_t>(n)), port_of(from)};
}

// The receiver is taken to be at the server's own address; the port is usually the one receive()
// reported.
void UdpServer::send(int which, const std::string& data, std::uint16_t to_port) {
    auto to = socket_address(address_.c_str(), to_port);
    ::sendto(fds_[which], data.data(), data.size(), 0, to.get(), to.size);
}

void UdpServer::start_echo() {
    if (::pipe(stop_pipe_) != 0) throw std::runtime_error("pipe");
    // Room for every datagram of a few hundred clients at once, so that an
    // echo thread starved on a loaded machine delays answers instead of
    // losing them (the clients wait for each one).
    for (int fd : fds_) {
        // 4,194,304 bytes. The kernel may grant less, up to its configured maximum, without
        // reporting an error.
        const int bytes = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    echo_ = std::thread([this] {
        char buf[65536];
        for (;;) {
            pollfd p[3] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
            // The thread ends on the stop byte, on an error, or after 60 seconds in which nothing
            // arrived.
            if (::poll(p, 3, 60'000) <= 0 || p[2].revents) return;
            for (int i = 0; i < 2; ++i) {
                if (!p[i].revents) continue;
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                const auto n = ::recvfrom(fds_[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n >= 0) ::sendto(fds_[i], buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
        }
    });
}

// hello(7171, 7172, "h") gives {"v":1,"host":"h","login_port":7171,"world_port":7172}. The host is
// inserted as it stands, without escaping quotes or backslashes.
std::string hello(std::uint16_t login_port, std::optional<std::uint16_t> world_port, const std::string& host) {
    std::string json = "{\"v\":1,\"host\":\"" + host + "\",\"login_port\":" + std::to_string(login_port);
    if (world_port) json += ",\"world_port\":" + std::to_string(*world_port);
    return json + "}";
}

// The port comes first, in two bytes with the high one in front: 7171 is 0x1C03 and is written as
// 1C 03.
std::string frame_of(std::uint16_t port, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(port >> 8);
    frame += static_cast<char>(port & 0xff);
    return frame + payload;
}

// The same seed gives the same bytes in every run, so a failure can be repeated.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

std::optional<std::string> routed_peer(Bridge& bridge, const UdpServer& server) {
    const auto routing = bridge.wait_for_line("routing to 127.0.0.1 (127.0.0.1:" + std::to_string(server.login_port()) +
                                              " login, :" + std::to_string(server.world_port()) + " world)");
    if (!routing) return std::nullopt;
    const auto peer_end = routing->find("] routing to");
    const auto peer_start = routing->rfind('[', peer_end);
    return routing->substr(peer_start, peer_end - peer_start + 1);
}

// Counts every open descriptor, standard streams included. Throws if the process is gone.
std::size_t open_fds(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        ++count;
    return count;
}

std::uint64_t cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold blanks; the fields after it are plain. utime and
    // stime are fields 14 and 15, i.e. the 12th and 13th after the state.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    std::uint64_t utime = 0, stime = 0;
    // The count starts with the state, field 3 of the file, as 1; so utime, field 14, is read at i
    // = 12 and stime at i = 13.
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i == 12) utime = std::stoull(field);
        if (i == 13) stime = std::stoull(field);
    }
    return utime + stime;
}

namespace {

// The field name includes its colon. From "VmRSS:   5120 kB" stoull skips the blanks, reads 5120
// and stops before the unit. Gives 0 if there is no such line, as when the process is gone.
std::uint64_t status_kib(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
    return 0;
}

}  // namespace

std::uint64_t vm_rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }
// Counts anonymous memory such as the heap, without the mapped files that VmRSS includes.
std::uint64_t rss_anon_kib(pid_t pid) { return status_kib(pid, "RssAnon:"); }

namespace {

// A connected socket, or -1 with errno set.
int try_connect_tcp(std::uint16_t port, const char* address = "127.0.0.1", const char* source = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source, &from.sin_addr) != 1) throw std::runtime_error("bad source address");
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) throw std::runtime_error("bind source");
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &sin.sin_addr) != 1) throw std::runtime_error("bad address");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) return fd;
    // Saved because close may change errno, which connect_error() reports.
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

}  // namespace

int connect_tcp(std::uint16_t port, const char* address, const char* source) {
    const int fd = try_connect_tcp(port, address, source);
    if (fd < 0) throw std::runtime_error("tcp connect");
    return fd;
}

std::string local_peer(int fd) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return fmt::format("[{}:{}]", text, ntohs(local.sin_port));
}

// Returns the bytes only if the other side ends the connection in order. After a timeout or a
// reset the result is empty, and what had arrived is dropped.
std::optional<std::string> read_to_end(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes;
    for (;;) {
        // Worked out anew each time, so that a peer sending a byte now and then cannot stretch the
        // wait beyond the one deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
        char buf[4096];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return bytes;
        if (n < 0) return std::nullopt;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
}

// Relies on the server to close the connection after its answer, since the length is not looked
// at. Without that the text in brackets is returned, which makes a comparison in the test fail
// visibly.
std::string http_ask(std::uint16_t port, const std::string& request) {
    const int fd = connect_tcp(port);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const auto response = read_to_end(fd);
    ::close(fd);
    return response.value_or("(no orderly end)");
}

std::string http_get(std::uint16_t port, const std::string& path) {
    return http_ask(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// An answer with an empty body and one whose headers never end both give "".
std::string body_of(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// Returns an empty map if sending fails, the answer does not end in time or the status is not 200,
// and records no test failure. A refused connection still throws from connect_tcp().
std::map<std::string, double> scrape_metrics(std::uint16_t port) {
    const int fd = connect_tcp(port);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    const bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    const auto response = sent ? read_to_end(fd) : std::nullopt;
    ::close(fd);
    if (!response || !response->starts_with("HTTP/1.1 200 OK\r\n")) return {};
    return metric_samples(*response);
}

std::map<std::string, double> metric_samples(const std::string& response) {
    std::map<std::string, double> out;
    std::istringstream lines(response.substr(response.find("\r\n\r\n") + 4));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The last blank, because label values may hold blanks themselves. A line reading
        // sessions{kind="a b"} 3 is stored under sessions{kind="a b"} with the value 3.
        const auto blank = line.rfind(' ');
        out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return out;
}

// Gives 0 if the connection was accepted and otherwise the errno of the attempt, such as
// ECONNREFUSED.
int connect_error(std::uint16_t port) {
    const int fd = try_connect_tcp(port);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

void set_linger_zero(int fd) {
    // Lingering for zero seconds makes the next close send a reset and discard unsent data,
    // instead of ending the connection in order.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void wake_workers(Bridge& bridge, int connections) {
    for (int i = 0; i < connections; ++i) {
        const int fd = connect_tcp(bridge.port());
        // Taken before the close, while the socket still has its port. Waiting for this peer's
        // closing line means that the bridge is done with one connection before the next begins.
        const auto peer = "[127.0.0.1:" + std::to_string(local_port(fd)) + "]";
        // A byte, so that its closing line is at info: one of a client that
        // sent nothing is at debug.
        (void)::send(fd, "\r", 1, MSG_NOSIGNAL);
        ::close(fd);
        if (!bridge.wait_for_line(peer + " connection ended: ")) ADD_FAILURE() << "no closing line for " << peer;
    }
}

// ---------------------------------------------------------------- network namespaces

SplitNetwork::SplitNetwork() {
    // Each flag is set right after its namespace is created, so that remove() deletes just what
    // this object made. The catch is needed because the destructor does not run for a constructor
    // that throws. The two link ends are created directly inside the namespaces and are down until
    // set up.
    try {
        ip("netns add " + bridge_);
        bridge_added_ = true;
        ip("netns add " + client_);
        client_added_ = true;
        ip("-n " + bridge_ + " link add qm-bridge type veth peer name qm-client netns " + client_);
        ip("-n " + bridge_ + " addr add " + BRIDGE_ADDRESS + "/24 dev qm-bridge");
        ip("-n " + client_ + " addr add " + CLIENT_ADDRESS + "/24 dev qm-client");
        ip("-n " + bridge_ + " link set dev qm-bridge up");
        ip("-n " + client_ + " link set dev qm-client up");
        // The game server is on the bridge's side's own loopback.
        ip("-n " + bridge_ + " link set dev lo up");
    } catch (...) {
        remove();
        throw;
    }
}

// The sockets stay open and no end or reset gets through, so to the bridge the client simply falls
// silent.
void SplitNetwork::cut_client_link() { ip("-n " + client_ + " link set dev qm-client down"); }

void SplitNetwork::remove() noexcept {
    for (auto [name, added] : {std::pair{&client_, &client_added_}, std::pair{&bridge_, &bridge_added_}}) {
        if (!*added) continue;
        *added = false;
        // Each deletion has its own try, so that a failure with the client's namespace does not
        // leave the bridge's behind. The flag is already cleared, so a second call does not try
        // again.
        try {
            ip("netns del " + *name);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

LoopbackNetwork::~LoopbackNetwork() {
    try {
        // An exception leaving a destructor would end the whole test program, so it becomes a test
        // failure instead.
        namespace_.remove();
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
}

int NameServer::queries(const std::string& name, std::uint16_t type) const {
    return static_cast<int>(server_.count(
        [&](const testkit::NameServer::Query& query) { return query.name == name && query.type == type; }));
}

std::vector<std::pair<std::string, std::string>> NameServer::overlays(int timeout_seconds,
                                                                     const std::string& hosts_text) const {
    const auto resolv = dir_.path() + "/resolv.conf";
    const auto hosts = dir_.path() + "/hosts";
    const auto nsswitch = dir_.path() + "/nsswitch.conf";
    // With a single attempt, an unanswered query is given up after timeout_seconds. The files are
    // rewritten on every call, so a later call changes what an earlier one set up.
    std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:" << timeout_seconds << " attempts:1\n";
    std::ofstream(hosts) << hosts_text;
    std::ofstream(nsswitch) << "hosts: files dns\n";
    return {{resolv, "/etc/resolv.conf"}, {hosts, "/etc/hosts"}, {nsswitch, "/etc/nsswitch.conf"}};
}

// The end of the stream, an error and a silence of TIMEOUT all return the count so far and cannot
// be told apart. Unlike in read_to_end(), the wait starts afresh with every chunk.
std::size_t bytes_until_end(int fd) {
    std::size_t total = 0;
    std::array<char, 4096> buffer{};
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(TIMEOUT).count())) != 1) return total;
        const auto n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) return total;
        total += static_cast<std::size_t>(n);
    }
}

}  // namespace e2e
