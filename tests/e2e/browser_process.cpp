/*
 * Starts a program with fork and execve and follows it until it has been reaped. The constructor
 * wires the child's stdin, stdout and stderr and leaves the parent the read end of a pipe. After
 * that everything turns on status_: exited() fills it without blocking, wait_until() polls
 * exited() every 20 ms, and kill() fills it after a blocking wait. Once it is set, the child is
 * not waited for again.
 */
#include "browser_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

BrowserProcess::BrowserProcess(const std::string& binary, const std::vector<std::string>& args,
                               const std::string& err_path, const std::vector<std::pair<std::string, std::string>>& env) {
    // Everything the child needs is prepared before the fork: other threads
    // of this process may hold the allocator's lock at that moment.
    std::vector<std::string> arg_strings{binary};
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
    // These pointers reach into arg_strings, which must not grow or be destroyed before execve.
    std::vector<char*> argv;
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    // The inherited entries follow the given ones, so a lookup that takes the first match finds
    // the given value.
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);

    int out_pipe[2];
    // dup2 clears close-on-exec on its copy, so the child's stdout survives execve while both
    // original pipe ends close.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(err_fd, STDERR_FILENO);
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null_fd, STDIN_FILENO);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(out_pipe[1]);
    out_fd_ = out_pipe[0];
}

BrowserProcess::~BrowserProcess() {
    kill();
    ::close(out_fd_);
}

std::optional<int> BrowserProcess::exited() {
    int status = 0;
    // A reaped pid may be reused, so status_ is checked before waitpid. A child ended by SIGKILL
    // (9) yields 137.
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

std::optional<int> BrowserProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono_literals;
    while (!exited() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return status_;
}

void BrowserProcess::kill() {
    // Any helper it left behind goes too, even once the browser has exited.
    ::kill(-pid_, SIGKILL);
    if (!status_) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = 128 + SIGKILL;
    }
}

}  // namespace e2e
