/*
 * Answers UDP datagrams on a loopback port from a thread of its own. The constructor binds the
 * socket and returns once that thread runs; run() then receives a batch, lays out the answers over
 * the same buffers, calls pace_ if there is one, and sends. The owner steers the loop through the
 * atomics copies_ and stop_, and finds the thread's CPU time by tid_.
 */
#pragma once

#include "common.hpp"
#include "proc_readings.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace loadgen {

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
        // Bounds a blocking receive to 50 ms, so that run() sees stop_ and the destructor's join()
        // returns even when nothing arrives.
        const timeval poll_stop{0, 50'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &poll_stop, sizeof(poll_stop));
        sockaddr_in addr = loopback(0);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) fail_errno("echo bind");
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started only once the socket is bound. The wait for tid_ keeps cpu_seconds() from
        // building a path with thread 0.
        thread_ = std::thread([this, cpu] { run(cpu); });
        while (tid_.load() == 0) sleep_ms(1);
    }
    // Joins before closing, since the loop may use fd_ until it has seen stop_.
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
    // Covers the echo thread alone, not the client in the same process; the tick-based stat stands
    // in when schedstat cannot be read.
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
            // Set afresh each time: the kernel writes address lengths and flags back into these
            // headers.
            for (int i = 0; i < BATCH; ++i) {
                in_iov[i] = {bufs[i].data(), bufs[i].size()};
                in[i].msg_hdr = {};
                in[i].msg_hdr.msg_name = &from[i];
                in[i].msg_hdr.msg_namelen = sizeof(from[i]);
                in[i].msg_hdr.msg_iov = &in_iov[i];
                in[i].msg_hdr.msg_iovlen = 1;
            }
            // Blocks for the first datagram only, then takes what is already queued, so a lone
            // datagram does not wait for 64.
            const int n = ::recvmmsg(fd_, in.data(), BATCH, MSG_WAITFORONE, nullptr);
            if (n <= 0) continue;  // the receive timeout: look at stop_ again
            // Read once, so that a whole batch gets the same number of copies; the clamp keeps k
            // within the 64 * 3 slots of out.
            const int copies = std::clamp(copies_.load(std::memory_order_relaxed), 1, MAX_COPIES);
            int k = 0;
            for (int i = 0; i < n; ++i) {
                // All copies point at the receive buffer, which must stay untouched until they are
                // sent. Two datagrams with 3 copies fill out[0..2] for from[0] and out[3..5] for
                // from[1], and k ends at 6.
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
            // One call may send only a part: with k = 192 and 100 sent, the next starts at
            // out[100] with 92 left. An error other than EINTR drops the rest of the batch.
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

}  // namespace loadgen
