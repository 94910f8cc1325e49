/*
 * Wraps POSIX sockets and Linux /proc so that a scenario either gets a usable value or stops.
 * Failures are mostly thrown as BenchError, while open_descriptors and udp_socket_state return -1
 * or nothing instead. send_all and sees_end make non-blocking calls and poll for the time
 * left_until reports, where 0 means the time is up. Sockets travel in Fd, which closes them on
 * every way out, a throw included.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>

namespace hostile {

void fail(const std::string& what) { throw BenchError(what); }

// Reads errno as it stands, so call it straight after the failing call, before anything else can
// change it.
void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

milliseconds left_until(Clock::time_point deadline) {
    // Rounds up, because callers take 0 as expired: with 0.3 ms left this gives 1, where
    // truncation would end the wait early. A deadline already past gives 0, never a negative
    // number, which poll would take as "wait for ever".
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : milliseconds(0);
}

void sleep_for(milliseconds ms) { std::this_thread::sleep_for(ms); }

std::string duration_text(double seconds) {
    char text[32];
    if (seconds < 1)
        std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
    else
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before the new one is taken; without the
        // self-check, that would close the very one being assigned.
        reset();
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() { reset(); }

int Fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the number matters: the system may reuse it, and a second close would then hit
    // someone else's descriptor.
    fd_ = -1;
}

// Takes dotted IPv4 text only; a name such as "localhost" fails.
sockaddr_in ipv4(const char* address, std::uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &sin.sin_addr) != 1) fail(std::string("not an IPv4 address: ") + address);
    return sin;
}

std::uint16_t local_port(int fd) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) fail_errno("getsockname");
    return ntohs(local.sin_port);
}

// The socket is non-blocking, so that the wait for the connection can be bounded, and it stays so
// for the caller, who has to poll around reads and writes.
Fd connect_tcp(const char* address, std::uint16_t port, milliseconds timeout) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) fail_errno("tcp socket");
    const auto to = ipv4(address, port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS) fail_errno("connect");
        pollfd p{fd.get(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
            fail("connect: no answer in " + duration_text(timeout.count() / 1e3));
        // A failed connect also makes the socket writable, so only SO_ERROR tells the two apart.
        // Its value is put into errno for fail_errno to describe.
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
        if (error != 0) {
            errno = error;
            fail_errno("connect");
        }
    }
    return fd;
}

// Sends first and polls only when the socket takes nothing more. The deadline is therefore looked
// at only while stuck: bytes that fit into the socket buffer go out even when it has passed.
void send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) fail_errno("send");
        pollfd p{fd, POLLOUT, 0};
        const auto left = left_until(deadline);
        if (left.count() == 0 || ::poll(&p, 1, static_cast<int>(left.count())) < 0) fail("send: timed out");
    }
}

// Data ahead of the end is read and thrown away, so use this only once nothing more is wanted from
// the stream. A timeout of 0 returns false without looking at the socket.
bool sees_end(int fd, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const auto left = left_until(deadline);
        if (left.count() == 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
        const auto n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
    }
}

Fd bind_udp(const char* address, std::uint16_t port) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) fail_errno("udp socket");
    const auto at = ipv4(address, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
        fail_errno(std::string("udp bind ") + address);
    return fd;
}

// For "VmRSS:  1234 kB", stoull skips the blanks, stops at the unit, and the result is 1234 x 1024
// = 1,263,616.
std::uint64_t resident_bytes(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);)
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    fail("no VmRSS for the bridge");
}

double process_cpu_seconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) fail("no /proc stat for the bridge");
    // The command name may hold blanks; the fields after it are plain.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Counting starts at 3 because the pid and the command name, fields 1 and 2, were cut off
    // above. Fields 14 and 15 are in clock ticks: 250 + 50 at 100 ticks a second make 3 seconds.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::stoull(field);
        if (number == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Adds up the first two schedstat numbers, in nanoseconds, of the threads that exist now. A thread
// that ends between the listing and the reading is skipped, and the time of ended threads is not
// included, so the sum can fall between two calls.
double process_runnable_seconds(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) fail("no /proc tasks for the bridge");
    unsigned long long ns = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long on_cpu = 0, waiting = 0;
        if (schedstat >> on_cpu >> waiting) ns += on_cpu + waiting;
    }
    ::closedir(dir);
    return static_cast<double>(ns) / 1e9;
}

long open_descriptors(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count;
}

std::optional<UdpSocketState> udp_socket_state(std::uint16_t port) {
    // thread-self: /proc/self/net would show the main thread's namespace.
    std::ifstream table("/proc/thread-self/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    char wanted[8];
    // The table writes ports as four hex digits after a colon: 5300 is looked up as ":14B4". The
    // address is not compared, so the first socket on that port wins.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode, refs, pointer, drops;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode >>
              refs >> pointer >> drops))
            continue;
        if (!local.ends_with(wanted)) continue;
        UdpSocketState out;
        // The column holds the send and receive queues as hex "tx:rx"; "00000000:00000A00" gives
        // 2560.
        out.receive_queue_bytes = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
        out.drops = std::stoull(drops);
        return out;
    }
    return std::nullopt;
}

void raise_own_descriptor_limit(rlim_t wanted) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= wanted) return;
    // The hard limit is never lowered. With limits 1024 and 4096, asking for 2000 moves only the
    // soft one; asking for 10000 moves both, and raising the hard one needs privilege.
    rlimit raised{wanted, std::max(wanted, limit.rlim_max)};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) fail_errno("raise the open-file limit to " + std::to_string(wanted));
}

}  // namespace hostile
