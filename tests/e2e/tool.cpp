/*
 * Starts command-line tools as child processes and collects how they ended, with small helpers for
 * ports, output and files. run_tool and Child both go through spawn, which puts each child in its
 * own process group. exited_within then polls without reaping, so the pid and group id still
 * belong to that child when a signal is sent. The blocking waitpid comes last, once nothing more
 * needs the pid.
 */
#include "tool.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace deploy {

using namespace std::chrono_literals;

std::vector<char*> argv_of(std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

namespace {

// Forks and execs with standard output and error on `out_fd`. Everything the
// child needs is made before the fork: other threads of this process may
// hold the allocator's lock at that moment.
pid_t spawn(std::vector<std::string> args, int out_fd, bool own_group) {
    auto argv = argv_of(args);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        if (own_group) ::setpgid(0, 0);
        const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(out_fd, STDERR_FILENO);
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Both sides set the group because either may run first after the fork; a later kill of -pid
    // must not find the group missing.
    if (own_group) ::setpgid(pid, pid);
    return pid;
}

bool binds(int family, std::uint16_t port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok;
    if (family == AF_INET6) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_addr = in6addr_loopback;
        sin6.sin6_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0;
    } else {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    }
    ::close(fd);
    return ok;
}

// Waits for `pid` to exit, up to `timeout`, leaving it unreaped.
bool exited_within(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // With WNOHANG, waitid also returns 0 when the child is still running, leaving si_pid at
        // zero; hence the comparison with pid.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        // Checked after the poll, so a timeout of 0ms still looks once and returns without
        // sleeping.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace

ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    char path[] = "/tmp/qm-tool-XXXXXX";
    // Output goes to an unlinked file, so a tool that prints a lot cannot stall on a full pipe
    // while nobody reads.
    const int err_fd = ::mkstemp(path);
    if (err_fd < 0) throw std::runtime_error("mkstemp");
    ::unlink(path);
    const pid_t pid = spawn(argv, err_fd, true);
    ToolResult result;
    const bool exited = exited_within(pid, timeout);
    if (!exited) ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Follows the shell's convention: a child ended by signal 11 gives 139, and a failed exec
    // gives 127. After a timeout the status stays nullopt.
    if (exited) result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::lseek(err_fd, 0, SEEK_SET);
    // The child shared this descriptor's file offset, which is why the rewind comes before
    // reading.
    char buf[4096];
    for (ssize_t n; (n = ::read(err_fd, buf, sizeof buf)) > 0;) result.err.append(buf, static_cast<std::size_t>(n));
    ::close(err_fd);
    return result;
}

Child::Child(const std::vector<std::string>& argv, const std::string& log_path) {
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("open " + log_path);
    pid_ = spawn(argv, fd, true);
    ::close(fd);
}

Child::~Child() {
    if (!exited_within(pid_, 0ms)) {
        ::kill(pid_, SIGTERM);
        // The result does not matter: the group gets SIGKILL either way, which also reaches
        // workers that outlived their leader.
        exited_within(pid_, 10s);
    }
    // The group id stays taken while the leader is unreaped: nothing else
    // can be hit by this.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

bool Child::running() { return !exited_within(pid_, 0ms); }

std::uint16_t free_port() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
        ::close(fd);
        // The kernel picked the port, since sin_port was zero at the bind. It stays zero if a call
        // failed, and that attempt is dropped.
        const auto port = ntohs(sin.sin_port);
        if (port != 0 && binds(AF_INET6, port)) return port;
    }
    throw std::runtime_error("no port free on both 127.0.0.1 and ::1");
}

std::string last_line(std::string output) {
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    // Without a line feed, npos + 1 wraps to 0 and the whole text is returned; "warning\n42\n"
    // gives "42".
    return output.substr(output.find_last_of('\n') + 1);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings out write errors that the destructor would swallow.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace deploy
