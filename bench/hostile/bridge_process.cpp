#include "bridge_process.hpp"

#include "testkit/child_namespaces.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace hostile {

namespace {

// Log settings of the caller's shell must not change what is measured: the
// default filter, and never colour (its escape codes would count as control
// characters).
std::vector<std::string> bridge_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The first prefix also matches QUELLMARSH_LOG_STYLE, so the entry added below is the only
        // one of that name.
        if (text.starts_with("QUELLMARSH_LOG") || text.starts_with("CLICOLOR") || text.starts_with("NO_COLOR="))
            continue;
        env.emplace_back(text);
    }
    env.emplace_back("QUELLMARSH_LOG_STYLE=never");
    return env;
}

// The result points into the strings themselves, so they must outlive it and stay unchanged. The
// closing null is how execve finds the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// In the child, between fork and exec: system calls only, on data made ready
// before the fork (another thread may have held the allocator's lock).
[[noreturn]] void child_fails(const char* step) {
    // Taken before the first write, which could change errno.
    const char* reason = ::strerror(errno);
    const auto say = [](const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); };
    say("hostile_bench: bridge child: ");
    say(step);
    say(": ");
    say(reason);
    say("\n");
    ::_exit(126);
}

}  // namespace

BridgeProcess::BridgeProcess(const BridgeOptions& options) {
    std::vector<std::string> args{options.binary, "--listen", options.listen};
    if (options.metrics) args.insert(args.end(), {"--metrics-listen", "127.0.0.1:0"});
    args.insert(args.end(), options.args.begin(), options.args.end());
    auto argv = pointers(args);
    auto env_strings = bridge_environment();
    auto envp = pointers(env_strings);
    const testkit::ChildNamespaces namespaces(options.netns_path, options.overlays);

    int log_pipe[2];
    if (::pipe2(log_pipe, O_CLOEXEC) != 0) fail_errno("pipe");
    pid_ = ::fork();
    if (pid_ < 0) fail_errno("fork");
    if (pid_ == 0) {
        ::dup2(log_pipe[1], STDERR_FILENO);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails("prctl");
        if (const char* step = namespaces.enter()) child_fails(step);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, STDIN_FILENO);
        ::dup2(null_fd, STDOUT_FILENO);
        // Only the standard streams: an inherited client socket would keep
        // that connection open.
        ::close_range(3, ~0U, 0);
        if (options.descriptor_limit) {
            const rlimit limit{*options.descriptor_limit, *options.descriptor_limit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) child_fails("setrlimit");
        }
        ::execve(argv[0], argv.data(), envp.data());
        child_fails("exec");
    }
    ::close(log_pipe[1]);
    log_ = std::make_unique<LogTap>(log_pipe[0], options.log_copy);

    port_ = port_from_line("listening on ws://", ":", " ");
    if (options.metrics) metrics_port_ = port_from_line("serving metrics on http://", ":", "/");
}

BridgeProcess::~BridgeProcess() {
    // Once running() has reaped the child, its pid may belong to another process and must not be
    // signalled.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    log_.reset();  // joins the reader, which sees the end of the pipe
}

bool BridgeProcess::running() {
    int status = 0;
    if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

// The port between the last `after` of the address and `end`.
std::uint16_t BridgeProcess::port_from_line(std::string_view needle, std::string_view after, std::string_view end) {
    const auto line = log_->wait_for_line(needle, milliseconds(10'000));
    if (!line) fail("the bridge printed no \"" + std::string(needle) + "\" line; its log:\n" + log_->head(2000));
    const auto start = line->find(needle) + needle.size();
    const auto stop = line->find_first_of(end, start);
    const std::string address = line->substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    const auto colon = address.rfind(after);
    const int port = colon == std::string::npos ? 0 : std::atoi(address.c_str() + colon + 1);
    if (port <= 0 || port > 0xffff) fail("no port in the bridge's line: " + *line);
    return static_cast<std::uint16_t>(port);
}

}  // namespace hostile
