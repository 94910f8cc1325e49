// Small pieces every scenario of the hostile-input bench uses: clocks,
// descriptors, loopback sockets and /proc readings. Sockets only: the bench
// talks to the bridge binary as any client would.
#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hostile {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A step a scenario cannot go on without; the scenario reports it in its rows.
struct BenchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what);
[[noreturn]] void fail_errno(const std::string& what);

double seconds_since(Clock::time_point start);
milliseconds left_until(Clock::time_point deadline);
void sleep_for(milliseconds ms);

// "12.3 ms", "4.56 s"
std::string duration_text(double seconds);

// An owned descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release();
    void reset();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

sockaddr_in ipv4(const char* address, std::uint16_t port);
std::uint16_t local_port(int fd);

// A TCP connection to address:port within the time given; throws when none.
Fd connect_tcp(const char* address, std::uint16_t port, milliseconds timeout);
// Writes all of `bytes` before the deadline, or throws.
void send_all(int fd, std::string_view bytes, Clock::time_point deadline);
// True when the peer ended the stream (EOF or reset) before the deadline.
bool sees_end(int fd, milliseconds timeout);

Fd bind_udp(const char* address, std::uint16_t port);

// utime + stime of a whole process, in seconds.
double process_cpu_seconds(pid_t pid);
// Its resident set (VmRSS), in bytes.
std::uint64_t resident_bytes(pid_t pid);
// Time its threads spent on a processor or runnable and waiting for one, in
// seconds: what a busy loop wants, whether or not a shared machine gives it.
double process_runnable_seconds(pid_t pid);
long open_descriptors(pid_t pid);

// One row of the calling thread's network namespace's UDP table.
struct UdpSocketState {
    std::uint64_t receive_queue_bytes = 0;
    std::uint64_t drops = 0;
};
std::optional<UdpSocketState> udp_socket_state(std::uint16_t local_port);

// The raised open-file limit the bench itself needs for its held connections.
void raise_own_descriptor_limit(rlim_t wanted);

}  // namespace hostile
