// Load generator for quellmarsh-wsbridge.
//
// One thread drives every WebSocket client connection through epoll with a
// hand-written client side of RFC 6455 (upgrade request, 101 and accept-digest
// check, masked frames, parsing of the server's frames). A second thread runs
// the UDP echo server that plays the game server. The bridge is a separate
// process; its CPU time and memory are read from /proc/<pid>. Every figure is
// a ratio or CPU time per unit of work, so it holds on a shared machine.
//
// It measures our bridge and, given one, a baseline bridge side by side,
// taking them in turns, with direct UDP as the floor where a figure has one.
// Output: markdown table rows
// "| figure | bridge | baseline | direct UDP | bridge÷baseline | target | verdict |"
// on stdout; progress on stderr. Every phase is bounded in time and count.
//
// The tls phase speaks TLS itself (OpenSSL, non-blocking over the same epoll)
// to the bridge serving wss:// and to nginx terminating TLS in front of a
// plain bridge, and writes its rows, with columns of their own, to a second
// table (--tls-table).
//
// With --sequential N or --round-trips N it is only the client of one count
// of bench/counted.sh, against a bridge run under strace or callgrind, and
// prints nothing but progress.

#include "tls_client.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using u8 = std::uint8_t;

constexpr std::uint64_t NS_PER_MS = 1'000'000;
constexpr std::uint64_t NS_PER_S = 1'000'000'000;

std::uint64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * NS_PER_S + static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "loadgen: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// ---------------------------------------------------------------- RFC 6455 helpers

// SHA-1 (FIPS 180-4); only the Sec-WebSocket-Accept check needs it.
std::array<u8, 20> sha1(std::string_view text) {
    std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string m(text);
    const std::uint64_t bits = static_cast<std::uint64_t>(text.size()) * 8;
    m.push_back(static_cast<char>(0x80));
    while (m.size() % 64 != 56) m.push_back('\0');
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>(bits >> (8 * i)));
    const auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (std::size_t off = 0; off < m.size(); off += 64) {
        std::uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            const auto* p = reinterpret_cast<const u8*>(m.data() + off + 4 * i);
            w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
        }
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            std::uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d), k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d, k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d, k = 0xCA62C1D6;
            }
            const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d, d = c, c = rotl(b, 30), b = a, a = t;
        }
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
    }
    std::array<u8, 20> out{};
    for (int i = 0; i < 20; ++i) out[i] = static_cast<u8>(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

std::string base64(const u8* data, std::size_t size) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        std::uint32_t n = std::uint32_t{data[i]} << 16;
        if (i + 1 < size) n |= std::uint32_t{data[i + 1]} << 8;
        if (i + 2 < size) n |= data[i + 2];
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += i + 1 < size ? ALPHABET[(n >> 6) & 63] : '=';
        out += i + 2 < size ? ALPHABET[n & 63] : '=';
    }
    return out;
}

std::string accept_digest(const std::string& key) {
    const auto digest = sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    return base64(digest.data(), digest.size());
}

// The example of RFC 6455 section 1.3 and a masked frame unmasked again:
// a fault here would otherwise show only as refused handshakes.
bool client_codec_self_check();

// xorshift64*: masking keys need to be unpredictable to proxies, not secret.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 2685821657736338717ULL;
    }
};

// Appends one masked client frame (FIN set) holding `body`.
void append_masked_frame(std::vector<u8>& out, u8 opcode, const u8* body, std::size_t size, std::uint32_t key) {
    u8 header[14];
    std::size_t h = 0;
    header[h++] = static_cast<u8>(0x80 | opcode);
    if (size < 126) {
        header[h++] = static_cast<u8>(0x80 | size);
    } else if (size <= 0xffff) {
        header[h++] = 0x80 | 126;
        header[h++] = static_cast<u8>(size >> 8);
        header[h++] = static_cast<u8>(size);
    } else {
        header[h++] = 0x80 | 127;
        for (int i = 7; i >= 0; --i) header[h++] = static_cast<u8>(static_cast<std::uint64_t>(size) >> (8 * i));
    }
    std::memcpy(header + h, &key, 4);
    h += 4;
    const std::size_t off = out.size();
    out.resize(off + h + size);
    u8* p = out.data() + off;
    std::memcpy(p, header, h);
    p += h;
    std::memcpy(p, body, size);
    // Eight bytes at a time: the key repeats every four, so the doubled key lines up.
    const std::uint64_t key8 = (std::uint64_t{key} << 32) | key;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        w ^= key8;
        std::memcpy(p + i, &w, 8);
    }
    const auto* k = reinterpret_cast<const u8*>(&key);
    for (; i < size; ++i) p[i] ^= k[i % 4];
}

bool client_codec_self_check() {
    if (accept_digest("dGhlIHNhbXBsZSBub25jZQ==") != "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") return false;
    for (const std::size_t size : {0, 5, 125, 126, 1202, 65535, 65536}) {
        std::vector<u8> body(size);
        for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<u8>(i * 7);
        std::vector<u8> out;
        const std::uint32_t key = 0xa1b2c3d4;
        append_masked_frame(out, 0x2, body.data(), size, key);
        const std::size_t header = size < 126 ? 2 : size <= 0xffff ? 4 : 10;
        if (out.size() != header + 4 + size || out[0] != 0x82 || !(out[1] & 0x80)) return false;
        std::uint64_t length = out[1] & 0x7f;
        if (header == 4) length = (std::uint64_t{out[2]} << 8) | out[3];
        if (header == 10) {
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | out[2 + i];
        }
        if (length != size) return false;
        const u8* mask = out.data() + header;
        for (std::size_t i = 0; i < size; ++i)
            if (static_cast<u8>(out[header + 4 + i] ^ mask[i % 4]) != body[i]) return false;
    }
    return true;
}

// ---------------------------------------------------------------- /proc readings

long clock_ticks() {
    static const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks;
}

// utime + stime from a stat file (a whole process, or one thread under task/).
double stat_cpu_seconds(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    if (!std::getline(file, line)) return NAN;
    const auto close = line.rfind(')');  // the command name may hold blanks
    if (close == std::string::npos) return NAN;
    std::istringstream fields(line.substr(close + 2));
    std::string token;
    unsigned long long utime = 0, stime = 0;
    for (int field = 3; field <= 15 && fields >> token; ++field) {
        if (field == 14) utime = std::stoull(token);
        if (field == 15) stime = std::stoull(token);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(clock_ticks());
}

// Run time in nanoseconds from a task's schedstat: the stat files count
// whole clock ticks, too coarse for the short windows of a bench round.
double schedstat_seconds(const std::string& path) {
    std::ifstream file(path);
    unsigned long long ns = 0;
    if (!(file >> ns)) return NAN;
    return static_cast<double>(ns) / 1e9;
}

// Every thread of the process: a baseline runtime spends some of its time
// off the main thread (garbage collection, for one).
double process_cpu_seconds(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* tasks = ::opendir(dir.c_str())) {
        double sum = 0;
        bool all = true;
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            const double s = schedstat_seconds(dir + "/" + entry->d_name + "/schedstat");
            if (std::isnan(s)) all = false;
            else sum += s;
        }
        ::closedir(tasks);
        if (all && sum > 0) return sum;
    }
    return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
}

// A "Name:   123 kB" field of /proc/<pid>/status.
long status_kib(pid_t pid, std::string_view field) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line))
        if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    return -1;
}

long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

long fd_count(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    long n = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

// The child processes of `pid` now (nginx's workers under its master).
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    const std::string self = std::to_string(pid);
    std::ifstream file("/proc/" + self + "/task/" + self + "/children");
    if (file) {
        for (pid_t child; file >> child;) out.push_back(child);
        return out;
    }
    // A kernel without that file: every process's parent, from its stat.
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(line.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            if (fields >> state >> parent && parent == pid) out.push_back(static_cast<pid_t>(std::atol(entry->d_name)));
        }
        ::closedir(proc);
    }
    return out;
}

// The processes whose CPU time, memory and descriptors count as one target's:
// a bridge alone, or a front (nginx: its master and every worker) with the
// bridge behind it.
struct Processes {
    pid_t bridge = 0;
    pid_t front = 0;  // 0: none

    // The front's master and its workers as they are now.
    std::vector<pid_t> front_all() const {
        if (front <= 0) return {};
        auto all = children_of(front);
        all.insert(all.begin(), front);
        return all;
    }
};

template <class F>
double sum_over(const std::vector<pid_t>& pids, F reading) {
    double sum = 0;
    for (const pid_t pid : pids) sum += static_cast<double>(reading(pid));
    return sum;
}

double front_cpu_seconds(const Processes& p) { return sum_over(p.front_all(), process_cpu_seconds); }
// A worker that ended between the listing and the reading counts as nothing.
long front_rss_kib(const Processes& p) {
    return static_cast<long>(sum_over(p.front_all(), [](pid_t pid) { return std::max(0L, rss_kib(pid)); }));
}
long rss_kib(const Processes& p) { return rss_kib(p.bridge) + front_rss_kib(p); }
long fd_count(const Processes& p) {
    return fd_count(p.bridge) +
           static_cast<long>(sum_over(p.front_all(), [](pid_t pid) { return std::max(0L, fd_count(pid)); }));
}

// The processors a process may run on, as taskset lists them ("0", "0-1").
std::string affinity_text(pid_t pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(pid, sizeof(set), &set) != 0) return "?";
    std::string text;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
        if (!text.empty()) text += ",";
        text += std::to_string(cpu) + (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return text;
}

// Whether every thread of the process is blocked in a system call (state S);
// false for a process that is gone.
bool all_threads_asleep(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (tasks == nullptr) return false;
    bool asleep = true, any = false;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream file(dir + "/" + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(file, line)) continue;  // a thread that has just ended
        const auto close = line.rfind(')');
        any = true;
        asleep = asleep && close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
    }
    ::closedir(tasks);
    return any && asleep;
}

// Holds a message back until the bridge sleeps, so that each one reaches a
// bridge that waits for it, as across a network, and what the bridge does
// for it (how many system calls) does not depend on how fast it or the
// client happens to be. Asleep means asleep at two readings apart: between
// two system calls a thread is running or runnable.
class Pacer {
public:
    explicit Pacer(pid_t pid) : pid_(pid) {}

    void operator()() {
        if (pid_ <= 0 || given_up_) return;
        if (wait_until_asleep()) {
            misses_ = 0;
            return;
        }
        if (++misses_ == GIVE_UP_AFTER) {
            given_up_ = true;
            std::fprintf(stderr, "loadgen: the bridge (pid %d) does not sleep between messages (busy polling?): "
                                 "messages go without waiting for it from now on\n", static_cast<int>(pid_));
        }
    }

private:
    bool wait_until_asleep() const {
        const std::uint64_t deadline = now_ns() + 50 * NS_PER_MS;
        bool before = false;
        while (now_ns() < deadline) {
            const bool now = all_threads_asleep(pid_);
            if (now && before) return true;
            before = now;
            // Off the processor meanwhile: the bridge may need this one.
            std::this_thread::sleep_for(std::chrono::microseconds(30));
        }
        return false;
    }

    static constexpr int GIVE_UP_AFTER = 10;
    pid_t pid_;
    int misses_ = 0;
    bool given_up_ = false;
};

double thread_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What one system call costs here and now: the unit that the kernel-heavy
// figures are made of (a virtual machine can make it many times dearer).
double null_syscall_us() {
    constexpr int CALLS = 50'000;
    const double before = thread_cpu_seconds();
    for (int i = 0; i < CALLS; ++i) ::syscall(SYS_getppid);
    return (thread_cpu_seconds() - before) / CALLS * 1e6;
}

bool pin_this_thread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set) == 0;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// ---------------------------------------------------------------- UDP echo server

// Plays the game server: answers each datagram with `copies` datagrams back to
// back (1: plain echo, 3: the burst pattern). Batches with recvmmsg/sendmmsg
// so that it costs little next to the bridge.
class EchoServer {
public:
    // `pace`, when given, runs on the echo's thread before each answer.
    explicit EchoServer(int cpu, std::function<void()> pace = {}) : pace_(std::move(pace)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) fail_errno("echo socket");
        // Room for every datagram in flight at 64x8x1200 B even when the echo is preempted.
        const int bytes = 4 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
        const timeval poll_stop{0, 50'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &poll_stop, sizeof(poll_stop));
        sockaddr_in addr = loopback(0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) fail_errno("echo bind");
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, cpu] { run(cpu); });
        while (tid_.load() == 0) sleep_ms(1);
    }
    ~EchoServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    std::uint16_t port() const { return port_; }
    void set_copies(int copies) { copies_.store(copies); }
    bool pin(int cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        return ::pthread_setaffinity_np(thread_.native_handle(), sizeof(set), &set) == 0;
    }
    double cpu_seconds() const {
        const std::string task = "/proc/self/task/" + std::to_string(tid_.load());
        const double s = schedstat_seconds(task + "/schedstat");
        return std::isnan(s) ? stat_cpu_seconds(task + "/stat") : s;
    }

private:
    void run(int cpu) {
        if (cpu >= 0 && !pin_this_thread(cpu)) std::fprintf(stderr, "loadgen: cannot pin the echo to cpu %d\n", cpu);
        tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
        constexpr int BATCH = 64;
        constexpr int MAX_COPIES = 3;
        std::vector<std::array<u8, 4200>> bufs(BATCH);
        std::array<sockaddr_in, BATCH> from{};
        std::array<iovec, BATCH> in_iov{}, out_iov{};
        std::array<mmsghdr, BATCH> in{};
        std::array<mmsghdr, BATCH * MAX_COPIES> out{};
        while (!stop_.load(std::memory_order_relaxed)) {
            for (int i = 0; i < BATCH; ++i) {
                in_iov[i] = {bufs[i].data(), bufs[i].size()};
                in[i].msg_hdr = {};
                in[i].msg_hdr.msg_name = &from[i];
                in[i].msg_hdr.msg_namelen = sizeof(from[i]);
                in[i].msg_hdr.msg_iov = &in_iov[i];
                in[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd_, in.data(), BATCH, MSG_WAITFORONE, nullptr);
            if (n <= 0) continue;  // the receive timeout: look at stop_ again
            const int copies = std::clamp(copies_.load(std::memory_order_relaxed), 1, MAX_COPIES);
            int k = 0;
            for (int i = 0; i < n; ++i) {
                out_iov[i] = {bufs[i].data(), in[i].msg_len};
                for (int c = 0; c < copies; ++c, ++k) {
                    out[k].msg_hdr = {};
                    out[k].msg_hdr.msg_name = &from[i];
                    out[k].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
                    out[k].msg_hdr.msg_iov = &out_iov[i];
                    out[k].msg_hdr.msg_iovlen = 1;
                }
            }
            if (pace_) pace_();
            for (int sent = 0; sent < k;) {
                const int r = ::sendmmsg(fd_, out.data() + sent, static_cast<unsigned>(k - sent), 0);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                sent += r;
            }
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<int> copies_{1};
    std::atomic<bool> stop_{false};
    std::atomic<pid_t> tid_{0};
    std::function<void()> pace_;
    std::thread thread_;
};

// ---------------------------------------------------------------- measurements

// bridge_cpu is the whole target's: with a front (nginx), front_cpu is its part of it.
struct Snapshot {
    std::uint64_t wall_ns;
    double bridge_cpu;
    double front_cpu;
    double self_cpu;
    double echo_cpu;
};

struct Window {
    double wall = 0, bridge_cpu = 0, front_cpu = 0, self_cpu = 0, echo_cpu = 0;
    static Window between(const Snapshot& a, const Snapshot& b) {
        return {static_cast<double>(b.wall_ns - a.wall_ns) / 1e9, b.bridge_cpu - a.bridge_cpu,
                b.front_cpu - a.front_cpu, b.self_cpu - a.self_cpu, b.echo_cpu - a.echo_cpu};
    }
    Window& operator+=(const Window& o) {
        wall += o.wall, bridge_cpu += o.bridge_cpu, front_cpu += o.front_cpu, self_cpu += o.self_cpu,
            echo_cpu += o.echo_cpu;
        return *this;
    }
};

struct Latencies {
    std::vector<std::uint32_t> ns;
    void add(std::uint64_t v) {
        if (ns.size() < MAX_SAMPLES) ns.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)));
    }
    void finish() { std::sort(ns.begin(), ns.end()); }
    double us(double q) const {
        if (ns.empty()) return NAN;
        const auto i = static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1));
        return ns[i] / 1e3;
    }
    static constexpr std::size_t MAX_SAMPLES = 8'000'000;
};

struct TrafficResult {
    Window w;
    std::uint64_t round_trips = 0;
    std::uint64_t lost = 0, late = 0, bad = 0;
    Latencies last;   // request sent -> last datagram of its answer received
    Latencies first;  // request sent -> first datagram received (bursts only)

    // Rounds of one figure taken in turns with the other targets add up.
    TrafficResult& operator+=(const TrafficResult& o) {
        w += o.w;
        round_trips += o.round_trips, lost += o.lost, late += o.late, bad += o.bad;
        last.ns.insert(last.ns.end(), o.last.ns.begin(), o.last.ns.end());
        first.ns.insert(first.ns.end(), o.first.ns.begin(), o.first.ns.end());
        last.finish();
        first.finish();
        return *this;
    }
};

struct OpenResult {
    Window w;
    std::size_t opened = 0, failed = 0;
};

// ---------------------------------------------------------------- WebSocket client

enum class State : u8 { connecting, tls_handshaking, upgrading, awaiting_reply, open, closing, closed };

struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;  // over wss only; freed when the connection is dropped
    State state = State::closed;
    bool want_out = false;
    bool close_seen = false;       // the server's close frame, while closing
    bool end_seen = false;         // the end of the server's stream (not a reset)
    std::uint8_t copies_seen = 0;  // of the answer to expect_seq
    std::uint32_t next_seq = 0;    // of the next request
    std::uint32_t expect_seq = 0;  // of the next answer: they come back in order
    std::uint32_t outstanding = 0;
    std::uint64_t last_progress = 0;
    std::string accept;        // the digest the 101 must carry
    std::vector<u8> carry;     // an incomplete frame or header kept for the next read
    std::vector<u8> out;       // bytes the socket has not taken yet
};

// Each traffic phase ends at its time limit or after this many round trips.
constexpr std::uint64_t MAX_ROUND_TRIPS = 5'000'000;
// Silence after which everything in flight on a connection counts as lost.
constexpr std::uint64_t STALL_NS = NS_PER_S;

// Layout of the UDP payload: [seq u32][sent at u64 ns][connection u32][filler].
constexpr std::size_t STAMP_BYTES = 16;

class Client {
public:
    // Over wss when `tls` is given.
    Client(std::uint16_t bridge_port, std::uint16_t echo_port, Processes processes, EchoServer& echo,
           SSL_CTX* tls = nullptr)
        : bridge_port_(bridge_port), echo_port_(echo_port), processes_(processes), echo_(echo), tls_(tls) {
        ep_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep_ < 0) fail_errno("epoll_create1");
        scratch_.resize(256 * 1024);
        conns_.reserve(20'000);
        rng_.s = now_ns() | 1;
    }
    ~Client() {
        for (Conn& c : conns_) ::SSL_free(c.ssl);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Snapshot snapshot() const {
        const double front = front_cpu_seconds(processes_);
        return {now_ns(), process_cpu_seconds(processes_.bridge) + front, front, thread_cpu_seconds(),
                echo_.cpu_seconds()};
    }

    // Runs before each connect and each message this client sends.
    void set_pace(std::function<void()> pace) { pace_ = std::move(pace); }

    // What the first TLS handshake agreed on; empty over ws.
    const std::string& tls_description() const { return tls_description_; }
    // TLS handshakes completed, and how many of them resumed a session.
    std::size_t tls_handshakes() const { return tls_handshakes_; }
    std::size_t tls_resumed() const { return tls_resumed_; }

    // Opens `count` connections through upgrade and handshake, at most
    // `window` at a time; returns when all are done or failed, or at the limit.
    OpenResult open(std::size_t count, std::size_t window, double limit_s, std::vector<std::uint32_t>& ids) {
        OpenResult r;
        const Snapshot a = snapshot();
        const std::uint64_t deadline = a.wall_ns + static_cast<std::uint64_t>(limit_s * 1e9);
        opened_ = failed_ = 0;
        std::size_t started = 0;
        in_progress_ = 0;
        std::vector<epoll_event> events(1024);
        std::size_t progress = 0;
        std::uint64_t last_progress = a.wall_ns;
        while (opened_ + failed_ < count) {
            const std::uint64_t now = now_ns();
            if (opened_ + failed_ != progress) {
                progress = opened_ + failed_;
                last_progress = now;
            }
            // A bridge out of descriptors stops answering without refusing.
            if (now >= deadline || now - last_progress > 5 * NS_PER_S) break;
            while (in_progress_ < window && started < count) {
                if (auto id = start_connect(); id >= 0) ids.push_back(static_cast<std::uint32_t>(id));
                ++started;
            }
            poll(events, 10);
        }
        r.w = Window::between(a, snapshot());
        r.opened = opened_;
        r.failed = count - opened_;  // unfinished at the limit count as failed
        return r;
    }

    void close_all(std::vector<std::uint32_t>& ids) {
        for (auto id : ids) drop(conns_[id], false);
        ids.clear();
    }

    // The close handshake as a browser does it: a close frame (1000), then
    // the server's close and the end of its stream are awaited. False when
    // either is missing at the limit, or the stream was reset; the socket is
    // closed either way.
    bool close_gracefully(std::uint32_t id, double limit_s) {
        Conn& c = conns_[id];
        if (c.state != State::open) return false;
        const u8 normal[2] = {0x03, 0xe8};
        append_masked_frame(c.out, 0x8, normal, sizeof(normal), static_cast<std::uint32_t>(rng_.next()));
        c.state = State::closing;
        c.close_seen = c.end_seen = false;
        pace();
        flush(c, id);
        const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(limit_s * 1e9);
        std::vector<epoll_event> events(16);
        while (c.state != State::closed && now_ns() < deadline) poll(events, 5);
        const bool done = c.state == State::closed && c.close_seen && c.end_seen;
        drop(c, false);
        return done;
    }

    // Ping-pong over the bridge: each connection keeps `inflight` requests
    // outstanding; the echo answers each with `copies` datagrams.
    TrafficResult traffic(const std::vector<std::uint32_t>& ids, int inflight, std::size_t payload, int copies,
                          double warmup_s, double duration_s) {
        set_traffic(inflight, payload, copies);
        sending_ = true;
        measuring_ = false;
        const std::uint64_t start = now_ns();
        for (auto id : ids) {
            Conn& c = conns_[id];
            if (c.state != State::open) continue;
            restart(c, id, start);
        }
        const std::uint64_t measure_from = start + static_cast<std::uint64_t>(warmup_s * 1e9);
        const std::uint64_t measure_to = measure_from + static_cast<std::uint64_t>(duration_s * 1e9);
        Snapshot a{};
        std::uint64_t next_check = start;
        std::vector<epoll_event> events(1024);
        for (;;) {
            const std::uint64_t now = now_ns();
            if (!measuring_ && now >= measure_from) {
                a = snapshot();
                measuring_ = true;
            }
            if (now >= measure_to || result_.round_trips >= MAX_ROUND_TRIPS) break;
            poll(events, 5);
            // After the poll, so that a loadgen that was itself descheduled
            // sees the answers waiting for it before it gives up on them.
            if (now >= next_check) {
                rescue_stalled(ids, now_ns());
                next_check = now + 20 * NS_PER_MS;
            }
        }
        const Snapshot b = snapshot();
        measuring_ = false;
        sending_ = false;
        drain(ids);
        result_.w = Window::between(a, b);
        result_.last.finish();
        result_.first.finish();
        return std::move(result_);
    }

    // One echoed round trip on each connection, at most `window` of them in
    // flight: an idle connection's memory is read once it has relayed, since
    // what a relay allocates may stay with the connection. Returns how many
    // connections had their answer; a lost one is asked again after a second.
    std::size_t round_trip_each(const std::vector<std::uint32_t>& ids, std::size_t window, double limit_s) {
        set_traffic(1, 64, 1);
        sending_ = false;
        measuring_ = true;  // counts the answers
        const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(limit_s * 1e9);
        std::vector<std::uint32_t> waiting;
        std::vector<epoll_event> events(1024);
        std::size_t next = 0;
        while (now_ns() < deadline) {
            const std::uint64_t now = now_ns();
            std::erase_if(waiting, [&](std::uint32_t id) {
                Conn& c = conns_[id];
                if (c.state != State::open || c.outstanding == 0) return true;
                if (now - c.last_progress >= STALL_NS) ask_once(c, id, now);
                return false;
            });
            for (; waiting.size() < window && next < ids.size(); ++next) {
                Conn& c = conns_[ids[next]];
                if (c.state != State::open) continue;
                ask_once(c, ids[next], now);
                waiting.push_back(ids[next]);
            }
            if (waiting.empty() && next == ids.size()) break;
            poll(events, 5);
        }
        measuring_ = false;
        for (auto id : ids) conns_[id].outstanding = 0;
        return result_.round_trips;
    }

    // One 64 B round trip on one connection, never asked again: false when
    // its answer is not in, intact, within the limit.
    bool round_trip(std::uint32_t id, double limit_s) {
        Conn& c = conns_[id];
        if (c.state != State::open) return false;
        set_traffic(1, 64, 1);
        sending_ = false;
        measuring_ = true;  // counts the answer
        const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(limit_s * 1e9);
        std::vector<epoll_event> events(16);
        ask_once(c, id, now_ns());
        while (c.state == State::open && c.outstanding != 0 && now_ns() < deadline) poll(events, 5);
        measuring_ = false;
        const bool answered = c.state == State::open && result_.round_trips == 1 && result_.bad == 0;
        c.outstanding = 0;
        return answered;
    }

    // The floor: the same ping-pong straight to the echo, no bridge.
    TrafficResult direct_udp(std::size_t payload, double warmup_s, double duration_s) {
        echo_.set_copies(1);
        payload = std::max(payload, STAMP_BYTES);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in to = loopback(echo_port_);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) fail_errno("udp client");
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        std::vector<u8> req(payload, 0x5a), resp(8192);
        TrafficResult r;
        std::uint32_t seq = 0;
        const auto send_one = [&] {
            ++seq;
            const std::uint64_t t = now_ns();
            std::memcpy(req.data(), &seq, 4);
            std::memcpy(req.data() + 4, &t, 8);
            ::send(fd, req.data(), req.size(), 0);
            return t;
        };
        const std::uint64_t start = now_ns();
        const std::uint64_t measure_from = start + static_cast<std::uint64_t>(warmup_s * 1e9);
        const std::uint64_t measure_to = measure_from + static_cast<std::uint64_t>(duration_s * 1e9);
        bool measuring = false;
        Snapshot a{};
        std::uint64_t last_sent = send_one();
        for (;;) {
            std::uint64_t now = now_ns();
            if (!measuring && now >= measure_from) {
                a = snapshot();
                measuring = true;
            }
            if (now >= measure_to || r.round_trips >= MAX_ROUND_TRIPS) break;
            if (now - last_sent > STALL_NS) {
                ++r.lost;
                last_sent = send_one();
            }
            epoll_event got{};
            if (::epoll_wait(ep, &got, 1, 5) <= 0) continue;
            const ssize_t n = ::recv(fd, resp.data(), resp.size(), 0);
            if (n < 0) continue;
            now = now_ns();
            std::uint32_t rseq;
            std::uint64_t sent;
            std::memcpy(&rseq, resp.data(), 4);
            std::memcpy(&sent, resp.data() + 4, 8);
            if (rseq != seq) {  // the answer to a request already given up on
                ++r.late;
                continue;
            }
            if (static_cast<std::size_t>(n) != payload) {
                ++r.bad;
                continue;
            }
            if (measuring) {
                ++r.round_trips;
                r.last.add(now - sent);
            }
            last_sent = send_one();
        }
        r.w = Window::between(a, snapshot());
        r.last.finish();
        ::close(ep);
        ::close(fd);
        return r;
    }

private:
    // Returns the connection's index, or -1 when it failed at once.
    int start_connect() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ++failed_;
            return -1;
        }
        const int one = 1;
        // A browser sends each message at once; so do we.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        const auto id = static_cast<std::uint32_t>(conns_.size());
        Conn& c = conns_.emplace_back();
        c.fd = fd;
        c.state = State::connecting;
        ++in_progress_;
        sockaddr_in to = loopback(bridge_port_);
        epoll_event ev{};
        ev.data.u32 = id;
        ev.events = EPOLLOUT;
        if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) fail_errno("epoll_ctl add");
        pace();
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) {
            drop(c, true);
            return -1;
        }
        return static_cast<int>(id);
    }

    void pace() {
        if (pace_) pace_();
    }

    void poll(std::vector<epoll_event>& events, int timeout_ms) {
        const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), timeout_ms);
        for (int i = 0; i < n; ++i) on_event(events[i].data.u32, events[i].events);
    }

    void on_event(std::uint32_t id, std::uint32_t events) {
        Conn& c = conns_[id];
        switch (c.state) {
            case State::closed: return;
            case State::connecting: {
                int err = 0;
                socklen_t len = sizeof(err);
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) return drop(c, true);
                if (tls_ != nullptr) return start_tls(c, id);
                send_upgrade_request(c, id);
                return;
            }
            case State::tls_handshaking: return continue_tls(c, id);
            default:
                if (events & EPOLLOUT) flush(c, id);
                if (c.state != State::closed && (events & (EPOLLIN | EPOLLERR | EPOLLHUP))) on_readable(c, id);
        }
    }

    void set_events(Conn& c, std::uint32_t id, std::uint32_t events) {
        epoll_event ev{};
        ev.data.u32 = id;
        ev.events = events;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
    }

    void start_tls(Conn& c, std::uint32_t id) {
        c.ssl = bench::tls_start(tls_, c.fd);
        if (c.ssl == nullptr) return drop(c, true);
        c.state = State::tls_handshaking;
        continue_tls(c, id);
    }

    void continue_tls(Conn& c, std::uint32_t id) {
        switch (bench::tls_handshake(c.ssl)) {
            case bench::TlsStep::done:
                ++tls_handshakes_;
                if (bench::tls_resumed(c.ssl)) ++tls_resumed_;
                if (tls_description_.empty()) tls_description_ = bench::tls_description(c.ssl);
                return send_upgrade_request(c, id);
            case bench::TlsStep::want_read: return set_events(c, id, EPOLLIN);
            case bench::TlsStep::want_write: return set_events(c, id, EPOLLIN | EPOLLOUT);
            default:
                if (++tls_failures_ <= 3)
                    std::fprintf(stderr, "loadgen: TLS handshake failed: %s\n", bench::tls_failure(c.ssl).c_str());
                return drop(c, true);
        }
    }

    void send_upgrade_request(Conn& c, std::uint32_t id) {
        u8 raw[16];
        for (int i = 0; i < 16; i += 8) {
            const std::uint64_t r = rng_.next();
            std::memcpy(raw + i, &r, 8);
        }
        const std::string key = base64(raw, sizeof(raw));
        c.accept = accept_digest(key);
        const std::string request = "GET /bench HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge_port_) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                    "\r\nSec-WebSocket-Version: 13\r\n\r\n";
        c.state = State::upgrading;
        set_events(c, id, EPOLLIN);
        c.out.assign(request.begin(), request.end());
        pace();
        flush(c, id);
    }

    void send_hello(Conn& c, std::uint32_t id) {
        const std::uint16_t world = echo_port_ == 65535 ? 65534 : echo_port_ + 1;
        const std::string hello = "{\"v\":1,\"host\":\"127.0.0.1\",\"login_port\":" + std::to_string(echo_port_) +
                                  ",\"world_port\":" + std::to_string(world) + "}";
        append_masked_frame(c.out, 0x1, reinterpret_cast<const u8*>(hello.data()), hello.size(),
                            static_cast<std::uint32_t>(rng_.next()));
        c.state = State::awaiting_reply;
        pace();
        flush(c, id);
    }

    void drop(Conn& c, bool failed) {
        if (c.state == State::closed) return;
        if (c.state != State::open && c.state != State::closing) {
            --in_progress_;
            if (failed) ++failed_;
        }
        ::SSL_free(c.ssl);  // no close_notify: the stream just ends, as over ws
        c.ssl = nullptr;
        ::close(c.fd);  // also leaves the epoll set
        c.fd = -1;
        c.state = State::closed;
        c.carry = {};
        c.out = {};
    }

    void flush(Conn& c, std::uint32_t id) {
        std::size_t done = 0;
        while (done < c.out.size()) {
            if (c.ssl != nullptr) {
                std::size_t n = 0;
                const auto step = bench::tls_write(c.ssl, c.out.data() + done, c.out.size() - done, n);
                done += n;
                if (step == bench::TlsStep::done) continue;
                if (step == bench::TlsStep::want_write || step == bench::TlsStep::want_read) break;
                return drop(c, true);
            }
            const ssize_t n = ::send(c.fd, c.out.data() + done, c.out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            return drop(c, true);
        }
        c.out.erase(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(done));
        const bool want = !c.out.empty();
        if (want != c.want_out) {
            c.want_out = want;
            set_events(c, id, want ? (EPOLLIN | EPOLLOUT) : EPOLLIN);
        }
    }

    void on_readable(Conn& c, std::uint32_t id) {
        if (c.ssl == nullptr) return on_input(c, id);
        // Records the session read ahead are not the socket's to report again.
        for (int turn = 0; turn < 16; ++turn) {
            on_input(c, id);
            if (c.state == State::closed || !bench::tls_has_buffered_input(c.ssl)) break;
        }
    }

    // What one read brings, or for TLS the records at hand: 0 when there is
    // nothing yet; the connection is dropped once its stream has ended.
    std::size_t read_input(Conn& c, std::size_t carried) {
        u8* into = scratch_.data() + carried;
        const std::size_t room = scratch_.size() - carried;
        if (c.ssl == nullptr) {
            // One read per readiness: epoll reports the socket again if more is there.
            const ssize_t n = ::recv(c.fd, into, room, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
            c.end_seen = n == 0;
            if (n <= 0) drop(c, true);
            return n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        std::size_t got = 0;
        while (got < room) {
            std::size_t n = 0;
            const auto step = bench::tls_read(c.ssl, into + got, room - got, n);
            got += n;
            if (step == bench::TlsStep::done) {
                if (!bench::tls_has_buffered_input(c.ssl)) break;
                continue;
            }
            if (step == bench::TlsStep::want_read || step == bench::TlsStep::want_write) break;
            // The end comes again with the next read once what came before is parsed.
            if (got == 0) drop(c, true);
            break;
        }
        return got;
    }

    void on_input(Conn& c, std::uint32_t id) {
        const std::size_t carried = c.carry.size();
        std::memcpy(scratch_.data(), c.carry.data(), carried);
        const std::size_t n = read_input(c, carried);
        if (n == 0 || c.state == State::closed) return;
        const std::size_t len = carried + n;
        std::size_t used = 0;
        if (c.state == State::upgrading) used = parse_upgrade_response(c, id, len);
        if (c.state == State::awaiting_reply || c.state == State::open || c.state == State::closing)
            used += parse_frames(c, id, used, len);
        if (c.state == State::closed) return;
        c.carry.assign(scratch_.begin() + static_cast<std::ptrdiff_t>(used),
                       scratch_.begin() + static_cast<std::ptrdiff_t>(len));
        if (!c.out.empty()) flush(c, id);
    }

    std::size_t parse_upgrade_response(Conn& c, std::uint32_t id, std::size_t len) {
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
        const auto at = lower.find("\r\nsec-websocket-accept:");
        std::string accept;
        if (at != std::string::npos) {
            auto from = at + 23;
            while (from < head.size() && head[from] == ' ') ++from;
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

    std::size_t parse_frames(Conn& c, std::uint32_t id, std::size_t pos, std::size_t len) {
        const std::size_t start = pos;
        const u8* p = scratch_.data();
        while (len - pos >= 2) {
            const u8 b0 = p[pos], b1 = p[pos + 1];
            std::size_t header = 2;
            std::uint64_t size = b1 & 0x7f;
            if (b1 & 0x80) {  // a server never masks
                ++result_.bad;
                drop(c, true);
                return pos - start;
            }
            if (size == 126) {
                if (len - pos < 4) break;
                size = (std::uint64_t{p[pos + 2]} << 8) | p[pos + 3];
                header = 4;
            } else if (size == 127) {
                if (len - pos < 10) break;
                size = 0;
                for (int i = 0; i < 8; ++i) size = (size << 8) | p[pos + 2 + i];
                header = 10;
            }
            if (size > scratch_.size() / 2) {
                ++result_.bad;
                drop(c, true);
                return pos - start;
            }
            if (len - pos < header + size) break;
            const u8* body = p + pos + header;
            pos += header + static_cast<std::size_t>(size);
            const u8 opcode = b0 & 0x0f;
            if (!(b0 & 0x80)) {  // the bridge sends one frame per message
                ++result_.bad;
                continue;
            }
            switch (opcode) {
                case 0x1: on_text(c, body, static_cast<std::size_t>(size)); break;
                case 0x2: on_binary(c, id, body, static_cast<std::size_t>(size)); break;
                case 0x8:
                    // Closing, the end of the stream is still to come.
                    if (c.state == State::closing) c.close_seen = true;
                    else drop(c, c.state != State::open);
                    break;
                case 0x9:
                    append_masked_frame(c.out, 0xA, body, static_cast<std::size_t>(size),
                                        static_cast<std::uint32_t>(rng_.next()));
                    break;
                case 0xA: break;
                default: ++result_.bad;
            }
            if (c.state == State::closed) break;
        }
        return pos - start;
    }

    void on_text(Conn& c, const u8* body, std::size_t size) {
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
        --in_progress_;
        ++opened_;
        c.carry.shrink_to_fit();
        c.out.shrink_to_fit();
    }

    void on_binary(Conn& c, std::uint32_t id, const u8* body, std::size_t size) {
        if (c.state != State::open || size < 2 + STAMP_BYTES) {
            ++result_.bad;
            return;
        }
        std::uint32_t seq;
        std::uint64_t sent;
        std::memcpy(&seq, body + 2, 4);
        std::memcpy(&sent, body + 6, 8);
        // One connection's answers come back in order (TCP, one UDP socket each
        // way, one echo thread): an older one was written off, a newer one means
        // the ones in between were lost.
        const auto ahead = static_cast<std::int32_t>(seq - c.expect_seq);
        if (ahead < 0) {
            ++result_.late;
            return;
        }
        if (ahead > 0) {
            const auto missing = std::min<std::uint32_t>(static_cast<std::uint32_t>(ahead), c.outstanding);
            result_.lost += missing;
            c.outstanding -= missing;
            c.expect_seq = seq;
            c.copies_seen = 0;
        }
        if (size != 2 + payload_ || ((std::uint16_t{body[0]} << 8) | body[1]) != echo_port_) {
            ++result_.bad;
            return;
        }
        const std::uint64_t now = now_ns();
        c.last_progress = now;
        if (++c.copies_seen == 1 && copies_ > 1 && measuring_) result_.first.add(now - sent);
        if (c.copies_seen < copies_ || c.outstanding == 0) return;
        c.copies_seen = 0;
        ++c.expect_seq;
        --c.outstanding;
        if (measuring_) {
            ++result_.round_trips;
            result_.last.add(now - sent);
        }
        if (!sending_) return;
        while (c.outstanding < inflight_) queue_request(c, id);
    }

    void set_traffic(int inflight, std::size_t payload, int copies) {
        echo_.set_copies(copies);
        payload_ = std::max(payload, STAMP_BYTES);
        copies_ = copies;
        template_.assign(payload_, 0);
        for (std::size_t i = 0; i < payload_; ++i) template_[i] = static_cast<u8>(i * 131 + 7);
        inflight_ = static_cast<std::uint32_t>(inflight);
        result_ = TrafficResult{};
    }

    // One request, whatever was in flight before written off.
    void ask_once(Conn& c, std::uint32_t id, std::uint64_t now) {
        c.outstanding = 0;
        c.expect_seq = c.next_seq;
        c.copies_seen = 0;
        c.last_progress = now;
        queue_request(c, id);
        pace();
        flush(c, id);
    }

    // Forgets whatever the connection has in flight and fills its window anew.
    void restart(Conn& c, std::uint32_t id, std::uint64_t now) {
        c.outstanding = 0;
        c.expect_seq = c.next_seq;
        c.copies_seen = 0;
        c.last_progress = now;
        if (!sending_) return;
        while (c.outstanding < inflight_) queue_request(c, id);
        flush(c, id);
    }

    void queue_request(Conn& c, std::uint32_t id) {
        u8 frame[2 + 4096];
        frame[0] = static_cast<u8>(echo_port_ >> 8);
        frame[1] = static_cast<u8>(echo_port_);
        std::memcpy(frame + 2, template_.data(), payload_);
        const std::uint32_t seq = c.next_seq++;
        const std::uint64_t t = now_ns();
        std::memcpy(frame + 2, &seq, 4);
        std::memcpy(frame + 6, &t, 8);
        std::memcpy(frame + 14, &id, 4);
        append_masked_frame(c.out, 0x2, frame, 2 + payload_, static_cast<std::uint32_t>(rng_.next()));
        ++c.outstanding;
    }

    // Losing every answer in flight leaves no later one to reveal the gap.
    void rescue_stalled(const std::vector<std::uint32_t>& ids, std::uint64_t now) {
        for (auto id : ids) {
            Conn& c = conns_[id];
            if (c.state != State::open || c.outstanding == 0 || now - c.last_progress < STALL_NS) continue;
            result_.lost += c.outstanding;
            restart(c, id, now);
        }
    }

    // Lets the answers still in flight arrive so that the next phase starts clean.
    void drain(const std::vector<std::uint32_t>& ids) {
        std::vector<epoll_event> events(1024);
        const std::uint64_t until = now_ns() + NS_PER_S;
        while (now_ns() < until) {
            bool busy = false;
            for (auto id : ids) busy |= conns_[id].state == State::open && conns_[id].outstanding != 0;
            if (!busy) break;
            poll(events, 5);
        }
        for (auto id : ids) conns_[id].outstanding = 0;
    }

    int ep_ = -1;
    std::uint16_t bridge_port_, echo_port_;
    Processes processes_;
    EchoServer& echo_;
    SSL_CTX* tls_;
    std::string tls_description_;
    std::size_t tls_handshakes_ = 0, tls_resumed_ = 0, tls_failures_ = 0;
    std::vector<Conn> conns_;
    std::vector<u8> scratch_;
    Rng rng_{};
    std::size_t opened_ = 0, failed_ = 0, in_progress_ = 0;
    // The current traffic phase.
    std::size_t payload_ = STAMP_BYTES;
    std::vector<u8> template_;
    int copies_ = 1;
    std::uint32_t inflight_ = 1;
    bool sending_ = false, measuring_ = false;
    TrafficResult result_;
    std::function<void()> pace_;
};

// ---------------------------------------------------------------- report

std::string fmt(const char* format, double v) {
    if (std::isnan(v)) return "n/a";
    char buf[64];
    std::snprintf(buf, sizeof(buf), format, v);
    return buf;
}

// The bridges under test, in the order of the table's columns.
struct Target {
    std::string name;
    Processes processes;
    std::unique_ptr<Client> client;
    std::vector<std::uint32_t> ids;  // the traffic connections
};

// | figure | bridge | baseline | direct UDP | bridge÷baseline | target | verdict |
struct Row {
    std::string figure;
    std::vector<std::string> measured;  // one per target
    std::string direct, ratio, target, verdict;
};

void print(const Row& r, FILE* out = stdout) {
    const auto cell = [](const std::string& s) { return s.empty() ? "—" : s.c_str(); };
    const auto at = [&](std::size_t i) { return i < r.measured.size() ? cell(r.measured[i]) : "—"; };
    std::fprintf(out, "| %s | %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), at(0), at(1), cell(r.direct),
                 cell(r.ratio), cell(r.target), cell(r.verdict));
    std::fflush(out);
}

std::string verdict(bool ok) { return ok ? "PASS" : "**FAIL**"; }

// The bridge's figure over the baseline's; empty without a baseline.
double ratio_of(const std::vector<double>& v) { return v.size() < 2 || !(v[1] > 0) ? NAN : v[0] / v[1]; }
std::string ratio_text(const std::vector<double>& v) {
    const double r = ratio_of(v);
    return std::isnan(r) ? "" : fmt("%.2f×", r);
}

template <class T, class F>
auto each(const std::vector<T>& items, F f) {
    std::vector<decltype(f(items.front()))> out;
    for (const auto& item : items) out.push_back(f(item));
    return out;
}

std::vector<std::string> texts(const std::vector<double>& v, const char* format) {
    return each(v, [&](double x) { return fmt(format, x); });
}

// A figure measured on each target, with the ratio of the first two.
Row figure_row(std::string figure, const std::vector<double>& v, const char* format) {
    return {std::move(figure), texts(v, format), "", ratio_text(v), "", ""};
}

std::string percentiles(const Latencies& l) {
    return fmt("%.1f", l.us(0.50)) + " / " + fmt("%.1f", l.us(0.99)) + " / " + fmt("%.1f", l.us(0.999)) + " µs";
}

// Loopback drops nothing unless a socket buffer overflows: a loss is a finding.
std::string losses(const TrafficResult& r) {
    return std::to_string(r.lost) + " / " + std::to_string(r.late) + " / " + std::to_string(r.bad);
}
bool lossless(const TrafficResult& r) { return r.lost == 0 && r.bad == 0; }

Row loss_row(const std::string& phase, const std::vector<TrafficResult>& r, const TrafficResult* direct = nullptr) {
    bool ok = std::all_of(r.begin(), r.end(), lossless) && (!direct || lossless(*direct));
    return {phase + ": answers lost / late / malformed", each(r, losses), direct ? losses(*direct) : "", "",
            "0 lost, 0 malformed", verdict(ok)};
}

double per_round_trip_us(const TrafficResult& r) {
    return r.round_trips > 0 ? r.w.bridge_cpu / static_cast<double>(r.round_trips) * 1e6 : NAN;
}

double round_trips_per_s(const TrafficResult& r) { return static_cast<double>(r.round_trips) / r.w.wall; }

constexpr std::size_t MAX_SEQUENTIAL = 20'000;
constexpr double COUNTED_STEP_LIMIT_S = 10.0;  // for each step of a counted run

struct Options {
    std::uint16_t bridge_port = 0;
    pid_t bridge_pid = 0;
    std::uint16_t baseline_port = 0;
    pid_t baseline_pid = 0;
    int echo_cpu = -1;
    double warmup = 0.3;
    double duration = 3.0;
    int rounds = 3;
    std::vector<std::size_t> idle = {1000, 9000};
    std::size_t conns = 64;
    int inflight = 8;
    std::size_t handshake_window = 128;
    std::string phases = "memory,floor,rt1,rt64,burst,tls";
    unsigned time_limit = 600;
    // The tls phase: the bridge serving wss (A), nginx in front of a plain
    // bridge, the upstream (B), and another plain bridge reached directly (ws).
    std::uint16_t wss_port = 0, nginx_port = 0, ws_port = 0;
    pid_t wss_pid = 0, nginx_pid = 0, upstream_pid = 0, ws_pid = 0;
    std::string ca_file;     // the CA of both servers' certificate
    std::string tls_table;   // where the tls phase's rows go
    std::size_t tls_idle = 9000;
    std::size_t tls_handshakes = 3000;  // over all rounds, per target
    // The counted runs (bench/counted.sh): the client alone, against a bridge
    // run under strace or callgrind; no phases.
    std::size_t sequential = 0;   // connections one after another, each through its whole life
    std::size_t round_trips = 0;  // round trips one at a time on one connection
    // The spike phase: connections opened and closed, then seconds watched.
    std::size_t spike = 9000;
    int spike_wait = 30;
};

std::vector<std::size_t> parse_list(const std::string& text) {
    std::vector<std::size_t> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::stoul(item));
    return out;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("missing value after " + std::string(arg));
            return argv[++i];
        };
        if (arg == "--port") o.bridge_port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (arg == "--pid") o.bridge_pid = static_cast<pid_t>(std::stol(value()));
        else if (arg == "--baseline-port") o.baseline_port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (arg == "--baseline-pid") o.baseline_pid = static_cast<pid_t>(std::stol(value()));
        else if (arg == "--echo-cpu") o.echo_cpu = std::stoi(value());
        else if (arg == "--warmup") o.warmup = std::stod(value());
        else if (arg == "--duration") o.duration = std::stod(value());
        else if (arg == "--rounds") o.rounds = std::max(1, std::stoi(value()));
        else if (arg == "--idle") o.idle = parse_list(value());
        else if (arg == "--conns") o.conns = std::stoul(value());
        else if (arg == "--inflight") o.inflight = std::stoi(value());
        else if (arg == "--phases") o.phases = value();
        else if (arg == "--time-limit") o.time_limit = static_cast<unsigned>(std::stoul(value()));
        else if (arg == "--wss-port") o.wss_port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (arg == "--wss-pid") o.wss_pid = static_cast<pid_t>(std::stol(value()));
        else if (arg == "--nginx-port") o.nginx_port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (arg == "--nginx-pid") o.nginx_pid = static_cast<pid_t>(std::stol(value()));
        else if (arg == "--upstream-pid") o.upstream_pid = static_cast<pid_t>(std::stol(value()));
        else if (arg == "--ws-port") o.ws_port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (arg == "--ws-pid") o.ws_pid = static_cast<pid_t>(std::stol(value()));
        else if (arg == "--ca") o.ca_file = value();
        else if (arg == "--tls-table") o.tls_table = value();
        else if (arg == "--tls-idle") o.tls_idle = std::stoul(value());
        else if (arg == "--tls-handshakes") o.tls_handshakes = std::stoul(value());
        else if (arg == "--sequential") o.sequential = std::stoul(value());
        else if (arg == "--round-trips") o.round_trips = std::stoul(value());
        else if (arg == "--spike") o.spike = std::stoul(value());
        else if (arg == "--spike-wait") o.spike_wait = std::max(1, std::stoi(value()));
        else fail("unknown option " + std::string(arg));
    }
    const bool counted = o.sequential > 0 || o.round_trips > 0;
    if (counted && (o.bridge_port == 0 || (o.sequential > 0 && o.round_trips > 0)))
        fail("usage: loadgen --port P [--pid PID] (--sequential N | --round-trips N) [--echo-cpu N] "
             "[--time-limit S]");
    if (!counted && (o.bridge_port == 0 || o.bridge_pid <= 0 || (o.baseline_port == 0) != (o.baseline_pid <= 0)))
        fail("usage: loadgen --port P --pid PID [--baseline-port P --baseline-pid PID] [--echo-cpu N] ...");
    // The client keeps one slot per connection it opened.
    if (o.sequential > MAX_SEQUENTIAL) fail("--sequential: at most " + std::to_string(MAX_SEQUENTIAL));
    return o;
}

bool has_phase(const Options& o, std::string_view name) {
    std::stringstream in(o.phases);
    std::string item;
    while (std::getline(in, item, ','))
        if (item == name) return true;
    return false;
}

// A port nobody listens on right now, for the bridge's --listen.
int print_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fail_errno("free port");
    std::printf("%u\n", ntohs(a.sin_port));
    ::close(fd);
    return 0;
}

// Returns how many descriptors this process may hold.
std::size_t raise_descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail_errno("setrlimit");
    return static_cast<std::size_t>(limit.rlim_cur);
}

// Each figure is measured in rounds that take the targets in turns, the
// first one changing each round, so that the machine's changing load falls
// on all of them alike.
template <class F>
void in_turns(std::size_t n, int rounds, F measure) {
    for (int r = 0; r < rounds; ++r)
        for (std::size_t k = 0; k < n; ++k) measure((k + static_cast<std::size_t>(r)) % n);
}

// The state after `requested` connections: every figure counts all of them.
struct IdleStep {
    std::size_t requested = 0, opened = 0, failed = 0, echoed = 0;
    Window opening;  // the handshakes only, not the round trips
    double rss_per_conn = NAN, fds_per_conn = NAN;
    double front_rss_per_conn = NAN;  // the front's part of rss_per_conn
};

// Waits (a bounded while) until the target holds no more descriptors than
// `at_rest`: the closes of the connections just dropped are done.
void settle(const Target& t, long at_rest) {
    for (int i = 0; i < 100 && fd_count(t.processes) > at_rest; ++i) sleep_ms(50);
}

std::vector<IdleStep> idle_steps(const std::vector<std::size_t>& counts, std::size_t window, Target& t) {
    std::vector<std::uint32_t> ids;
    sleep_ms(300);
    const long rss0 = rss_kib(t.processes);
    const long front_rss0 = front_rss_kib(t.processes);
    const long fds0 = fd_count(t.processes);
    std::fprintf(stderr, "loadgen: %s at rest: VmRSS %ld KiB, %ld descriptors\n", t.name.c_str(), rss0, fds0);
    std::vector<IdleStep> steps;
    IdleStep s;
    for (const std::size_t requested : counts) {
        if (requested <= s.opened) continue;
        const std::size_t from = ids.size();
        const auto r = t.client->open(requested - s.opened, window, 60.0, ids);
        s.requested = requested;
        s.opened += r.opened;
        s.failed += r.failed;
        s.opening += r.w;
        const std::vector<std::uint32_t> fresh(ids.begin() + static_cast<std::ptrdiff_t>(from), ids.end());
        s.echoed += t.client->round_trip_each(fresh, window, 30.0);
        sleep_ms(300);  // idle
        const long rss = rss_kib(t.processes);
        const long front_rss = front_rss_kib(t.processes);
        const long fds = fd_count(t.processes);
        std::fprintf(stderr, "loadgen: %s with %zu idle connections: VmRSS %ld KiB, %ld descriptors, %zu failed\n",
                     t.name.c_str(), s.opened, rss, fds, s.failed);
        // None open: no figure (NAN), not an infinite one.
        const double n = s.opened > 0 ? static_cast<double>(s.opened) : NAN;
        s.rss_per_conn = static_cast<double>(rss - rss0) / n;
        s.fds_per_conn = static_cast<double>(fds - fds0) / n;
        if (t.processes.front > 0) s.front_rss_per_conn = static_cast<double>(front_rss - front_rss0) / n;
        steps.push_back(s);
    }
    t.client->close_all(ids);
    // Let the bridge finish its closes before anything else is measured.
    settle(t, fds0);
    return steps;
}

void memory_phase(const Options& o, std::vector<Target>& targets) {
    // One target at a time: each one's memory is read while the other idles.
    std::vector<std::vector<IdleStep>> steps;
    for (auto& t : targets) steps.push_back(idle_steps(o.idle, o.handshake_window, t));
    const std::size_t count = std::min(steps[0].size(), steps.back().size());
    for (std::size_t k = 0; k < count; ++k) {
        const auto step = each(steps, [&](const std::vector<IdleStep>& s) { return s[k]; });
        const std::string phase = "idle " + std::to_string(step[0].requested);
        const bool last = k + 1 == count;
        const bool all_open = std::all_of(step.begin(), step.end(), [](const IdleStep& s) {
            return s.failed == 0 && s.echoed == s.opened;
        });
        print({phase + ": opened / failed / echoed once",
               each(step, [](const IdleStep& s) {
                   return std::to_string(s.opened) + " / " + std::to_string(s.failed) + " / " + std::to_string(s.echoed);
               }),
               "", "", "0 failed, each echoed", verdict(all_open)});

        const auto hs_us = each(step, [](const IdleStep& s) {
            return s.opening.bridge_cpu / static_cast<double>(s.opened) * 1e6;
        });
        Row cpu = figure_row(phase + ": bridge CPU per handshake while opening", hs_us, "%.1f µs");
        if (last) cpu.target = "≤ 40 µs", cpu.verdict = verdict(hs_us[0] <= 40);
        print(cpu);

        print(figure_row(phase + ": handshakes/s while opening", each(step, [](const IdleStep& s) {
                             return static_cast<double>(s.opened) / s.opening.wall;
                         }), "%.0f"));

        const auto rss = each(step, [](const IdleStep& s) { return s.rss_per_conn; });
        Row mem = figure_row(phase + ": RSS per connection, idle after one round trip", rss, "%.2f KiB");
        if (last) mem.target = "≤ 4 KiB", mem.verdict = verdict(rss[0] <= 4);
        print(mem);

        print(figure_row(phase + ": descriptors per connection", each(step, [](const IdleStep& s) {
                             return s.fds_per_conn;
                         }), "%.2f"));
    }
}

// ---------------------------------------------------------------- spike phase

// What a spike leaves behind: `count` connections opened, one round trip on
// each, all closed; then the target's RSS is read once a second for
// `wait_s` seconds. Run it on a fresh target: its RSS at rest is the reference.
struct Spike {
    std::size_t opened = 0, echoed = 0;
    long before = 0, peak = 0, after = 0;  // VmRSS, KiB
    long anon_before = 0, anon_after = 0;  // RssAnon (the heap; not the code), KiB
    double back_after_s = NAN;             // the first reading within 1.5× of before
};

constexpr double SPIKE_RETURN = 1.5;

Spike spike(Target& t, std::size_t count, std::size_t window, int wait_s) {
    Spike s;
    sleep_ms(300);
    const long fds0 = fd_count(t.processes);
    s.before = rss_kib(t.processes);
    s.anon_before = status_kib(t.processes.bridge, "RssAnon:");
    std::vector<std::uint32_t> ids;
    s.opened = t.client->open(count, window, 60.0, ids).opened;
    s.echoed = t.client->round_trip_each(ids, window, 30.0);
    s.peak = rss_kib(t.processes);
    t.client->close_all(ids);
    const std::uint64_t closed = now_ns();
    settle(t, fds0);
    for (int second = 1; second <= wait_s; ++second) {
        const std::uint64_t at = closed + static_cast<std::uint64_t>(second) * NS_PER_S;
        if (const std::uint64_t now = now_ns(); now < at) sleep_ms(static_cast<int>((at - now) / NS_PER_MS));
        s.after = rss_kib(t.processes);
        if (std::isnan(s.back_after_s) && static_cast<double>(s.after) <= SPIKE_RETURN * static_cast<double>(s.before))
            s.back_after_s = second;
    }
    s.anon_after = status_kib(t.processes.bridge, "RssAnon:");
    std::fprintf(stderr, "loadgen: %s spike of %zu: VmRSS %ld KiB before, %ld at peak, %ld %d s after\n",
                 t.name.c_str(), s.opened, s.before, s.peak, s.after, wait_s);
    return s;
}

void spike_phase(const Options& o, std::vector<Target>& targets) {
    // One target at a time: each one's memory is read while the other idles.
    std::vector<Spike> s;
    for (auto& t : targets) s.push_back(spike(t, o.spike, o.handshake_window, o.spike_wait));
    const std::string phase = "spike " + std::to_string(o.spike);
    const auto mib = [](long kib) { return fmt("%.1f", static_cast<double>(kib) / 1024); };
    print({phase + ": opened / echoed once", each(s, [](const Spike& x) {
               return std::to_string(x.opened) + " / " + std::to_string(x.echoed);
           }),
           "", "", "all", verdict(s[0].opened == o.spike && s[0].echoed == o.spike)});
    print({phase + ": VmRSS before / at peak / " + std::to_string(o.spike_wait) + " s after closing",
           each(s, [&](const Spike& x) { return mib(x.before) + " / " + mib(x.peak) + " / " + mib(x.after) + " MiB"; }),
           "", "", "", ""});
    print({phase + ": RssAnon (heap, not code) before / " + std::to_string(o.spike_wait) + " s after closing",
           each(s, [&](const Spike& x) { return mib(x.anon_before) + " / " + mib(x.anon_after) + " MiB"; }), "", "",
           "", ""});
    const auto kept = each(s, [](const Spike& x) { return static_cast<double>(x.after) / static_cast<double>(x.before); });
    Row row = figure_row(phase + ": VmRSS " + std::to_string(o.spike_wait) + " s after closing over VmRSS before", kept,
                         "%.2f×");
    row.target = fmt("≤ %.1f×", SPIKE_RETURN);
    row.verdict = verdict(kept[0] <= SPIKE_RETURN);
    print(row);
    print(figure_row(phase + fmt(": seconds after closing until VmRSS ≤ %.1f× before", SPIKE_RETURN),
                     each(s, [](const Spike& x) { return x.back_after_s; }), "%.0f s"));
}

// How much of a 1x1 round trip is the cost of waking a thread on another
// core: the floor with the echo beside the client instead of beside the bridge.
void same_core_floor(const Options& o, Client& client, EchoServer& echo) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ::sched_getaffinity(0, sizeof(mine), &mine);
    int own = 0;
    while (own < CPU_SETSIZE && !CPU_ISSET(own, &mine)) ++own;
    if (own == o.echo_cpu || CPU_COUNT(&mine) != 1 || !echo.pin(own)) return;
    const auto same = client.direct_udp(64, o.warmup, o.duration);
    echo.pin(o.echo_cpu);
    print({"direct UDP 1x1 64 B, echo on the loadgen's core (no cross-core wake-up): p50 / p99 / p99.9", {},
           percentiles(same.last), "", "", ""});
}

void one_by_one_phase(const Options& o, std::vector<Target>& targets) {
    const std::size_t n = targets.size();
    const double slice = o.duration / o.rounds;
    for (const std::size_t payload : {std::size_t{64}, std::size_t{1200}}) {
        std::vector<TrafficResult> r(n);
        TrafficResult direct;
        // The floor takes its turn among the bridges: the last slot is direct UDP.
        in_turns(n + 1, o.rounds, [&](std::size_t i) {
            if (i == n) {
                direct += targets[0].client->direct_udp(payload, o.warmup, slice);
                return;
            }
            const std::vector<std::uint32_t> one{targets[i].ids.front()};
            r[i] += targets[i].client->traffic(one, 1, payload, 1, o.warmup, slice);
        });
        const bool main_size = payload == 64;
        const std::string phase = "1x1 " + std::to_string(payload) + " B";

        Row rate = figure_row(phase + ": round trips/s", each(r, round_trips_per_s), "%.0f");
        rate.direct = fmt("%.0f", round_trips_per_s(direct));
        print(rate);

        print({phase + ": latency p50 / p99 / p99.9",
               each(r, [](const TrafficResult& x) { return percentiles(x.last); }), percentiles(direct.last),
               "", "", ""});

        const double floor50 = direct.last.us(0.5), floor99 = direct.last.us(0.99);
        const auto added = each(r, [&](const TrafficResult& x) { return x.last.us(0.5) - floor50; });
        Row p50 = figure_row(phase + ": p50 added over direct UDP p50", added, "%+.1f µs");
        p50.direct = fmt("%.1f µs", floor50);
        if (main_size) p50.target = "≤ +15 µs", p50.verdict = verdict(added[0] <= 15);
        print(p50);

        const auto over = each(r, [&](const TrafficResult& x) { return x.last.us(0.99) / floor99; });
        Row p99 = figure_row(phase + ": p99 as a ratio to direct UDP p99", over, "%.2f×");
        p99.direct = fmt("%.1f µs", floor99);
        if (main_size) p99.target = "≤ 2×", p99.verdict = verdict(over[0] <= 2);
        print(p99);

        print(figure_row(phase + ": bridge CPU per round trip", each(r, per_round_trip_us), "%.2f µs"));
        print(loss_row(phase, r, &direct));
    }
}

void many_phase(const Options& o, std::vector<Target>& targets) {
    const std::size_t n = targets.size();
    for (const std::size_t payload : {std::size_t{64}, std::size_t{1200}}) {
        std::vector<TrafficResult> r(n);
        in_turns(n, o.rounds, [&](std::size_t i) {
            r[i] += targets[i].client->traffic(targets[i].ids, o.inflight, payload, 1, o.warmup,
                                               o.duration / o.rounds);
        });
        const bool main_size = payload == 64;
        const std::string phase =
            std::to_string(o.conns) + "x" + std::to_string(o.inflight) + " " + std::to_string(payload) + " B";

        print(figure_row(phase + ": round trips/s", each(r, round_trips_per_s), "%.0f"));

        const auto cpu = each(r, per_round_trip_us);
        Row per_rt = figure_row(phase + ": bridge CPU per round trip", cpu, "%.2f µs");
        if (main_size) per_rt.target = "≤ 7 µs", per_rt.verdict = verdict(cpu[0] <= 7);
        print(per_rt);
        if (main_size) {
            Row rel = figure_row(phase + ": bridge CPU per round trip as a ratio to the baseline's", cpu, "%.2f µs");
            const double ratio = ratio_of(cpu);
            rel.target = "≤ 0.33×";
            rel.verdict = std::isnan(ratio) ? "n/a" : verdict(ratio <= 0.33);
            print(rel);
        }

        print({phase + ": latency p50 / p99 / p99.9",
               each(r, [](const TrafficResult& x) { return percentiles(x.last); }), "", "", "", ""});

        // The loadgen is not the bottleneck while its thread has time to spare.
        print({phase + ": CPU share loadgen / echo / bridge",
               each(r, [](const TrafficResult& x) {
                   return fmt("%.0f%%", 100 * x.w.self_cpu / x.w.wall) + " / " +
                          fmt("%.0f%%", 100 * x.w.echo_cpu / x.w.wall) + " / " +
                          fmt("%.0f%%", 100 * x.w.bridge_cpu / x.w.wall);
               }),
               "", "", "loadgen < 90%",
               verdict(std::all_of(r.begin(), r.end(), [](const TrafficResult& x) {
                   return x.w.self_cpu / x.w.wall < 0.9;
               }))});
        print(loss_row(phase, r));
    }
}

void burst_phase(const Options& o, std::vector<Target>& targets) {
    const std::size_t n = targets.size();
    std::vector<TrafficResult> plain(n), burst(n);
    // The reference: the same connection's plain ping-pong, right before.
    in_turns(n, o.rounds, [&](std::size_t i) {
        const std::vector<std::uint32_t> one{targets[i].ids.front()};
        plain[i] += targets[i].client->traffic(one, 1, 64, 1, o.warmup, o.duration / o.rounds);
        burst[i] += targets[i].client->traffic(one, 1, 64, 3, o.warmup, o.duration / o.rounds);
    });
    const std::string phase = "burst 1x1 64 B (x3)";
    std::vector<double> ratio(n);
    for (std::size_t i = 0; i < n; ++i) ratio[i] = burst[i].last.us(0.99) / plain[i].last.us(0.99);
    Row stall = figure_row(phase + ": last-datagram p99 as a ratio to plain 1x1 p99", ratio, "%.2f×");
    stall.target = "≤ 3× (no delayed-ACK stall)";
    stall.verdict = verdict(ratio[0] <= 3);
    print(stall);
    const auto stalled = each(burst, [](const TrafficResult& r) {
        return static_cast<std::size_t>(std::count_if(r.last.ns.begin(), r.last.ns.end(),
                                                      [](std::uint32_t v) { return v >= 30 * NS_PER_MS; }));
    });
    std::vector<std::string> stalled_text;
    for (std::size_t i = 0; i < n; ++i)
        stalled_text.push_back(std::to_string(stalled[i]) + " of " + std::to_string(burst[i].last.ns.size()));
    print({phase + ": bursts stalled ≥ 30 ms", stalled_text, "", "", "0", verdict(stalled[0] == 0)});
    print(loss_row(phase, burst));
}


// ---------------------------------------------------------------- tls phase

// The second table: | figure | bridge wss (A) | nginx + bridge (B) | bridge ws | A ÷ B | target | verdict |.
// `v` holds A, B and ws; the ratio is A over B.
Row tls_row(std::string figure, const std::vector<double>& v, const char* format) {
    Row r = figure_row(std::move(figure), v, format);
    r.measured.resize(2);
    r.direct = fmt(format, v[2]);
    return r;
}

// B's figure split into nginx's part and the bridge's.
std::string split_text(double front, double total, const char* format) {
    return "nginx " + fmt(format, front) + " + bridge " + fmt(format, total - front);
}

std::string placement_text(const Processes& p) {
    std::string text;
    if (p.front > 0) {
        text = "nginx master " + affinity_text(p.front);
        for (const pid_t worker : children_of(p.front)) text += ", worker " + affinity_text(worker);
        text += "; ";
    }
    return text + "bridge " + affinity_text(p.bridge);
}

void tls_idle(const Options& o, std::vector<Target>& t, std::size_t count, FILE* out) {
    std::vector<IdleStep> step;
    for (auto& target : t) step.push_back(idle_steps({count}, o.handshake_window, target).at(0));
    const std::string phase = "idle " + std::to_string(count);
    const bool all_open = std::all_of(step.begin(), step.end(), [](const IdleStep& s) {
        return s.failed == 0 && s.echoed == s.opened;
    });
    const auto opened = each(step, [](const IdleStep& s) {
        return std::to_string(s.opened) + " / " + std::to_string(s.failed) + " / " + std::to_string(s.echoed);
    });
    print({phase + ": opened / failed / echoed once", {opened[0], opened[1]}, opened[2], "", "0 failed, each echoed",
           verdict(all_open)}, out);

    const auto rss = each(step, [](const IdleStep& s) { return s.rss_per_conn; });
    Row mem = tls_row(phase + ": RSS per connection, idle after one round trip (B: all processes)", rss, "%.2f KiB");
    mem.target = "≤ 0.5× and ≤ 12 KiB";
    mem.verdict = verdict(all_open && ratio_of(rss) <= 0.5 && rss[0] <= 12);
    print(mem, out);
    print({phase + ": B's RSS per connection, split", {"", split_text(step[1].front_rss_per_conn, rss[1], "%.2f KiB")},
           "", "", "", ""}, out);
    print(tls_row(phase + ": descriptors per connection (B: all processes)",
                  each(step, [](const IdleStep& s) { return s.fds_per_conn; }), "%.2f"), out);
}

// Connections opened and closed again, in rounds taken in turns; the CPU
// counted is that of the opening alone: TCP accept, the TLS handshake (A,
// B), the upgrade and the hello with its reply.
void tls_handshakes(const Options& o, std::vector<Target>& t, FILE* out) {
    const std::size_t per_round = std::max<std::size_t>(1, o.tls_handshakes / static_cast<std::size_t>(o.rounds));
    std::vector<OpenResult> r(t.size());
    in_turns(t.size(), o.rounds, [&](std::size_t i) {
        const long at_rest = fd_count(t[i].processes);
        std::vector<std::uint32_t> ids;
        const auto got = t[i].client->open(per_round, o.handshake_window, 30.0, ids);
        r[i].w += got.w;
        r[i].opened += got.opened;
        r[i].failed += got.failed;
        t[i].client->close_all(ids);
        settle(t[i], at_rest);
    });
    const std::string phase = "handshake";
    const auto per_connection = [](const OpenResult& x, double cpu) {
        return x.opened > 0 ? cpu / static_cast<double>(x.opened) * 1e6 : NAN;
    };
    const auto cpu = each(r, [&](const OpenResult& x) { return per_connection(x, x.w.bridge_cpu); });
    Row row = tls_row(phase + ": CPU per connection, TLS 1.3 full handshake + upgrade + hello (ws: upgrade + hello)",
                      cpu, "%.1f µs");
    const bool none_failed = r[0].failed == 0 && r[1].failed == 0 && r[2].failed == 0;
    row.target = "≤ 1.0×";
    row.verdict = verdict(none_failed && ratio_of(cpu) <= 1.0);
    print(row, out);
    print({phase + ": B's CPU per connection, split",
           {"", split_text(per_connection(r[1], r[1].w.front_cpu), cpu[1], "%.1f µs")}, "", "",
           "", ""}, out);
    print(tls_row(phase + ": connections opened/s",
                  each(r, [](const OpenResult& x) { return static_cast<double>(x.opened) / x.w.wall; }), "%.0f"),
          out);
    const auto counts = each(t, [](const Target& x) {
        return std::to_string(x.client->tls_handshakes()) + " / " + std::to_string(x.client->tls_resumed());
    });
    const bool fresh = t[0].client->tls_resumed() == 0 && t[1].client->tls_resumed() == 0;
    print({"TLS handshakes so far / of them resumed; connections failed here",
           {counts[0] + "; " + std::to_string(r[0].failed), counts[1] + "; " + std::to_string(r[1].failed)},
           std::to_string(r[2].failed), "", "0 resumed, 0 failed", verdict(fresh && none_failed)}, out);
}

void tls_traffic(const Options& o, std::vector<Target>& t, FILE* out) {
    const std::size_t n = t.size();
    const double slice = o.duration / o.rounds;
    {
        std::vector<TrafficResult> r(n);
        in_turns(n, o.rounds, [&](std::size_t i) {
            r[i] += t[i].client->traffic(t[i].ids, o.inflight, 64, 1, o.warmup, slice);
        });
        const std::string phase = std::to_string(o.conns) + "x" + std::to_string(o.inflight) + " 64 B";
        print(tls_row(phase + ": round trips/s", each(r, round_trips_per_s), "%.0f"), out);
        const auto cpu = each(r, per_round_trip_us);
        Row row = tls_row(phase + ": CPU per round trip (B: nginx + bridge)", cpu, "%.2f µs");
        row.target = "≤ 0.5×";
        row.verdict = verdict(lossless(r[0]) && lossless(r[1]) && ratio_of(cpu) <= 0.5);
        print(row, out);
        print({phase + ": B's CPU per round trip, split",
               {"", split_text(r[1].round_trips > 0 ? r[1].w.front_cpu / static_cast<double>(r[1].round_trips) * 1e6 : NAN,
                               cpu[1], "%.2f µs")},
               "", "", "", ""}, out);
        const auto shares = each(r, [](const TrafficResult& x) {
            return fmt("%.0f%%", 100 * x.w.self_cpu / x.w.wall) + " / " + fmt("%.0f%%", 100 * x.w.echo_cpu / x.w.wall) +
                   " / " + fmt("%.0f%%", 100 * x.w.bridge_cpu / x.w.wall);
        });
        print({phase + ": CPU share loadgen / echo / target", {shares[0], shares[1]}, shares[2], "", "loadgen < 90%",
               verdict(std::all_of(r.begin(), r.end(), [](const TrafficResult& x) {
                   return x.w.self_cpu / x.w.wall < 0.9;
               }))}, out);
        Row loss = loss_row(phase, r);
        loss.direct = loss.measured[2];
        loss.measured.resize(2);
        print(loss, out);
    }
    {
        std::vector<TrafficResult> r(n);
        in_turns(n, o.rounds, [&](std::size_t i) {
            const std::vector<std::uint32_t> one{t[i].ids.front()};
            r[i] += t[i].client->traffic(one, 1, 64, 1, o.warmup, slice);
        });
        const std::string phase = "1x1 64 B";
        const auto lat = each(r, [](const TrafficResult& x) { return percentiles(x.last); });
        print({phase + ": latency p50 / p99 / p99.9", {lat[0], lat[1]}, lat[2], "", "", ""}, out);
        const double ws50 = r[2].last.us(0.5);
        Row added = tls_row(phase + ": p50 added over plain ws p50 (ws: its p50)",
                            each(r, [&](const TrafficResult& x) { return x.last.us(0.5) - ws50; }), "%+.1f µs");
        added.direct = fmt("%.1f µs", ws50);
        added.ratio = "";
        print(added, out);
        print(tls_row(phase + ": CPU per round trip (B: nginx + bridge)", each(r, per_round_trip_us), "%.2f µs"), out);
        Row loss = loss_row(phase, r);
        loss.direct = loss.measured[2];
        loss.measured.resize(2);
        print(loss, out);
    }
}

// The bridge serving wss (A) against nginx terminating TLS in front of a
// plain bridge (B), with the same certificate and the same load, all pinned
// to the bridge's core; another plain bridge reached over ws is the reference.
void tls_phase(const Options& o, EchoServer& echo, std::size_t fd_limit) {
    FILE* out = std::fopen(o.tls_table.c_str(), "w");
    if (out == nullptr) fail_errno(o.tls_table);
    if (children_of(o.nginx_pid).empty()) fail("nginx (pid " + std::to_string(o.nginx_pid) + ") has no worker");
    SSL_CTX* tls = bench::make_tls_client_context(o.ca_file);
    std::vector<Target> t;
    const Processes a{.bridge = o.wss_pid}, b{.bridge = o.upstream_pid, .front = o.nginx_pid}, ws{.bridge = o.ws_pid};
    t.push_back({"bridge wss", a, std::make_unique<Client>(o.wss_port, echo.port(), a, echo, tls), {}});
    t.push_back({"nginx + bridge", b, std::make_unique<Client>(o.nginx_port, echo.port(), b, echo, tls), {}});
    t.push_back({"bridge ws", ws, std::make_unique<Client>(o.ws_port, echo.port(), ws, echo), {}});

    print({"placement: cpus of each process", {placement_text(a), placement_text(b)}, placement_text(ws), "", "",
           ""}, out);

    // Each idle connection holds two descriptors in the server (nginx: to the
    // client and to the bridge; a bridge: TCP and UDP), one here.
    std::size_t idle = o.tls_idle;
    if (2 * idle + 128 > fd_limit) {
        idle = (fd_limit - 128) / 2;
        std::fprintf(stderr, "loadgen: descriptor limit %zu: the tls phase holds %zu idle connections, not %zu\n",
                     fd_limit, idle, o.tls_idle);
    }
    if (idle > 0) tls_idle(o, t, idle, out);
    tls_handshakes(o, t, out);
    print({"TLS agreed (first handshake)", {t[0].client->tls_description(), t[1].client->tls_description()}, "", "", "",
           ""}, out);

    for (auto& target : t) {
        const auto r = target.client->open(o.conns, o.handshake_window, 30.0, target.ids);
        if (r.opened != o.conns) fail("could not open the traffic connections to the " + target.name);
    }
    tls_traffic(o, t, out);
    for (auto& target : t) target.client->close_all(target.ids);
    std::fclose(out);
}

// ---------------------------------------------------------------- counted runs

// Connections strictly one after another, each through its whole life:
// connect, upgrade, hello, one 64 B datagram echoed, then the close
// handshake. With nothing overlapping and, given the bridge's --pid, each
// message held back until the bridge sleeps, what the bridge does per
// connection (its system calls under strace) does not depend on timing.
int sequential_run(const Options& o) {
    EchoServer echo(o.echo_cpu, Pacer(o.bridge_pid));
    Client client(o.bridge_port, echo.port(), Processes{}, echo);
    client.set_pace(Pacer(o.bridge_pid));
    for (std::size_t i = 0; i < o.sequential; ++i) {
        const std::string which = "connection " + std::to_string(i + 1) + " of " + std::to_string(o.sequential);
        std::vector<std::uint32_t> ids;
        if (client.open(1, 1, COUNTED_STEP_LIMIT_S, ids).opened != 1) fail(which + ": not opened");
        if (!client.round_trip(ids.front(), COUNTED_STEP_LIMIT_S)) fail(which + ": no echo");
        if (!client.close_gracefully(ids.front(), COUNTED_STEP_LIMIT_S)) fail(which + ": no close handshake");
    }
    std::fprintf(stderr, "loadgen: %zu connections one after another\n", o.sequential);
    return 0;
}

// Round trips of 64 B one at a time on one connection, opened before and
// closed after them: two runs with different counts leave, in their
// difference, the bridge's work per relayed round trip alone.
int round_trip_run(const Options& o) {
    EchoServer echo(o.echo_cpu, Pacer(o.bridge_pid));
    Client client(o.bridge_port, echo.port(), Processes{}, echo);
    client.set_pace(Pacer(o.bridge_pid));
    std::vector<std::uint32_t> ids;
    if (client.open(1, 1, COUNTED_STEP_LIMIT_S, ids).opened != 1) fail("the connection was not opened");
    for (std::size_t i = 0; i < o.round_trips; ++i)
        if (!client.round_trip(ids.front(), COUNTED_STEP_LIMIT_S))
            fail("round trip " + std::to_string(i + 1) + " of " + std::to_string(o.round_trips) + ": no echo");
    if (!client.close_gracefully(ids.front(), COUNTED_STEP_LIMIT_S)) fail("no close handshake");
    std::fprintf(stderr, "loadgen: %zu round trips one at a time\n", o.round_trips);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--free-port") return print_free_port();
    Options o = parse_options(argc, argv);
    ::alarm(o.time_limit);  // whatever happens, the run ends by itself
    std::signal(SIGPIPE, SIG_IGN);
    if (!client_codec_self_check()) fail("self check of the WebSocket client code failed");
    if (o.sequential > 0) return sequential_run(o);
    if (o.round_trips > 0) return round_trip_run(o);
    const std::size_t target_count = o.baseline_pid > 0 ? 2 : 1;
    // One descriptor per idle connection here (one target at a time), the
    // traffic ones of every target and a few spare.
    const std::size_t fd_limit = raise_descriptor_limit();
    for (auto& n : o.idle) {
        if (n + o.conns * target_count + 64 > fd_limit) {
            std::fprintf(stderr, "loadgen: descriptor limit %zu: %zu idle connections capped\n", fd_limit, n);
            n = fd_limit - o.conns * target_count - 64;
        }
    }
    o.spike = std::min(o.spike, fd_limit - o.conns * target_count - 64);

    print({"machine: CPU per null system call (loadgen core)", {}, fmt("%.2f µs", null_syscall_us()), "", "", ""});

    EchoServer echo(o.echo_cpu);
    std::vector<Target> targets;
    const Processes bridge{.bridge = o.bridge_pid}, baseline{.bridge = o.baseline_pid};
    targets.push_back({"bridge", bridge, std::make_unique<Client>(o.bridge_port, echo.port(), bridge, echo), {}});
    if (target_count == 2)
        targets.push_back(
            {"baseline", baseline, std::make_unique<Client>(o.baseline_port, echo.port(), baseline, echo), {}});

    if (has_phase(o, "memory")) memory_phase(o, targets);
    if (has_phase(o, "spike")) spike_phase(o, targets);
    if (has_phase(o, "floor") && o.echo_cpu >= 0) same_core_floor(o, *targets[0].client, echo);

    const bool traffic = has_phase(o, "rt1") || has_phase(o, "rt64") || has_phase(o, "burst");
    if (traffic) {
        for (auto& t : targets) {
            const auto r = t.client->open(o.conns, o.handshake_window, 30.0, t.ids);
            if (r.opened != o.conns) fail("could not open the traffic connections to the " + t.name);
        }
    }
    if (has_phase(o, "rt1")) one_by_one_phase(o, targets);
    if (has_phase(o, "rt64")) many_phase(o, targets);
    if (has_phase(o, "burst")) burst_phase(o, targets);

    for (auto& t : targets) t.client->close_all(t.ids);

    if (has_phase(o, "tls")) {
        if (o.wss_pid > 0 && o.nginx_pid > 0 && o.upstream_pid > 0 && o.ws_pid > 0 && !o.ca_file.empty() &&
            !o.tls_table.empty())
            tls_phase(o, echo, fd_limit);
        else
            std::fprintf(stderr, "loadgen: the tls phase needs --wss-port/--wss-pid, --nginx-port/--nginx-pid, "
                                 "--upstream-pid, --ws-port/--ws-pid, --ca and --tls-table: left out\n");
    }
    echo.set_copies(1);
    return 0;
}
