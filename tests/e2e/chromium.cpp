/*
 * Runs one page in a Chromium child process and turns what it dumped into a PageResult. Control
 * goes from run_page, which picks the flags, to run_chromium, which forks, reads stdout until its
 * end or the deadline, and reaps the child; element_text then cuts the verdict and the log out of
 * the dump. One temporary directory holds both the profile and the stderr file, so it has to
 * outlive the child and the reading back of that file. Overrunning the deadline is no exception:
 * it shows as an empty status.
 */
#include "chromium.hpp"

#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace e2e {

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp replaces the six X's in place, so it needs a writable string; path_ is taken after
    // the call, when the name is final.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

SilentPort::SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port; it can be asked for only after the
    // bind.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd_, 16) != 0)
        throw std::runtime_error("silent port");
    port_ = local_port(fd_);
}

SilentPort::~SilentPort() { ::close(fd_); }

namespace {

struct BrowserRun {
    std::optional<int> status;
    std::string dom;
    std::string err;
};

// Runs Chromium in its own process group, so that the helpers it forks can be
// killed along with it when it overruns.
BrowserRun run_chromium(const std::vector<std::string>& flags, const std::string& url, const std::string& err_path) {
    // Everything the child needs is prepared before the fork: other threads
    // of this process may hold the allocator's lock at that moment.
    std::vector<std::string> args{CHROMIUM};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(url);
    // These pointers lead into the strings of args, so args must not change from here until the
    // exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    // Close-on-exec drops both original pipe ends in the browser; the copy that dup2 puts on
    // stdout does not inherit the flag and stays open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    // Between fork and exec the child sticks to async-signal-safe calls. Parent and child both
    // call setpgid, so the group exists whichever of them runs first.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(err_fd, STDERR_FILENO);
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(null_fd, STDIN_FILENO);
        ::execv(CHROMIUM, argv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(out_pipe[1]);

    BrowserRun run;
    // One deadline covers the reading and the waiting together.
    const auto deadline = std::chrono::steady_clock::now() + CHROMIUM_TIMEOUT;
    char buf[65536];
    for (;;) {
        pollfd p{out_pipe[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        // A timeout or an interrupted poll goes back to the top, where the time left decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const auto n = ::read(out_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        run.dom.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);

    // Past the deadline the browser is killed; any helper it left behind goes too.
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            // Death by a signal becomes 128 plus its number, as shells report it: SIGKILL, 9,
            // gives 137.
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid, SIGKILL);
    // Without a status the child has just been killed, so this wait is short and merely reaps it;
    // run.status stays empty to mark the overrun.
    if (!run.status) ::waitpid(pid, &status, 0);

    std::ifstream err(err_path);
    run.err.assign(std::istreambuf_iterator<char>(err), {});
    return run;
}

// The text of <pre id="...">, as the DOM dump serialises it.
std::optional<std::string> element_text(const std::string& dom, const std::string& id) {
    // The match is literal, so id must be the element's sole attribute. Entities in the text come
    // back as dumped, not decoded.
    const std::string open = "<pre id=\"" + id + "\">";
    const auto start = dom.find(open);
    if (start == std::string::npos) return std::nullopt;
    const auto end = dom.find("</pre>", start);
    if (end == std::string::npos) return std::nullopt;
    return dom.substr(start + open.size(), end - start - open.size());
}

std::string tail(const std::string& text, std::size_t n = 2000) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

}  // namespace

std::string PageResult::describe() const {
    if (!status)
        return "chromium did not finish within " + std::to_string(CHROMIUM_TIMEOUT.count()) + " s; stderr:\n" + tail(err);
    if (!verdict)
        return "no verdict in the dumped DOM (chromium status " + std::to_string(*status) + ")\nstdout:\n" + tail(dom) +
               "\nstderr:\n" + tail(err);
    return "page verdict: " + *verdict + "\npage log:\n" + log;
}

PageResult run_page(const std::string& url, const std::vector<std::string>& extra_flags) {
    PageResult result;
    // A missing browser is reported as status 127 with a hint in err, which describe() prints in
    // its "no verdict" branch.
    if (::access(CHROMIUM, X_OK) != 0) {
        result.status = 127;
        result.err = std::string(CHROMIUM) + " is missing: scripts/setup.sh installs the Debian package chromium";
        return result;
    }
    TempDir profile;
    std::vector<std::string> flags{"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
                                   "--user-data-dir=" + profile.path() + "/profile", "--dump-dom"};
    flags.insert(flags.end(), extra_flags.begin(), extra_flags.end());
    auto run = run_chromium(flags, url, profile.path() + "/stderr.txt");
    result.status = run.status;
    result.dom = std::move(run.dom);
    result.err = std::move(run.err);
    // The partial dump of a killed browser is not searched, so such a run cannot pass.
    if (result.status) {
        result.verdict = element_text(result.dom, "verdict");
        result.log = element_text(result.dom, "log").value_or("");
    }
    return result;
}

}  // namespace e2e
