// A real browser as the client: headless Chromium runs browser/relay_page.html
// against the bridge and a UDP echo server; the page's own verdict, read back
// from the dumped DOM, decides the test.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace e2e {
namespace {

constexpr const char* CHROMIUM = "/usr/bin/chromium";
constexpr auto CHROMIUM_TIMEOUT = 60s;

// A fresh profile directory, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-browser-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A TCP port that takes connections (the kernel completes them) and never
// answers: the page loads a frame from it to hold back its load event.
class SilentPort {
public:
    SilentPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("silent port");
        port_ = local_port(fd_);
    }
    ~SilentPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

struct BrowserRun {
    std::optional<int> status;  // nullopt when it had to be killed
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
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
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
    const auto deadline = std::chrono::steady_clock::now() + CHROMIUM_TIMEOUT;
    char buf[65536];
    for (;;) {
        pollfd p{out_pipe[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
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
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid, SIGKILL);
    if (!run.status) ::waitpid(pid, &status, 0);

    std::ifstream err(err_path);
    run.err.assign(std::istreambuf_iterator<char>(err), {});
    return run;
}

// The text of <pre id="...">, as the DOM dump serialises it.
std::optional<std::string> element_text(const std::string& dom, const std::string& id) {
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

TEST(Browser, ChromiumRelaysEchoesBothWaysAndClosesCleanly) {
    ASSERT_EQ(::access(CHROMIUM, X_OK), 0)
        << CHROMIUM << " is missing: scripts/setup.sh installs the Debian package chromium";

    Bridge::Options options;
    options.env = {{"QUELLMARSH_LOG", "debug"}};
    Bridge bridge(options);
    UdpServer server;
    server.start_echo();
    SilentPort silent;
    TempDir profile;

    const std::string url = std::string("file://") + QM_E2E_DIR + "/browser/relay_page.html" +
                            "#bridge=" + std::to_string(bridge.port()) +
                            "&login=" + std::to_string(server.login_port()) +
                            "&world=" + std::to_string(server.world_port()) +
                            "&hold=" + std::to_string(silent.port());
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_chromium({"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
                                   "--user-data-dir=" + profile.path() + "/profile", "--dump-dom"},
                                  url, profile.path() + "/stderr.txt");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    ASSERT_TRUE(run.status) << "chromium did not finish within " << CHROMIUM_TIMEOUT.count() << " s; stderr:\n"
                            << tail(run.err);
    const auto verdict = element_text(run.dom, "verdict");
    const auto page_log = element_text(run.dom, "log").value_or("");
    ASSERT_TRUE(verdict) << "no verdict in the dumped DOM (chromium status " << *run.status << ", " << took.count()
                         << " ms)\nstdout:\n" << tail(run.dom) << "\nstderr:\n" << tail(run.err);
    EXPECT_EQ(verdict->rfind("PASS", 0), 0u) << "page verdict: " << *verdict << "\npage log:\n" << page_log;

    // The bridge's side of the same connection: routed as asked, the client's
    // close received, a normal end.
    const auto routing = bridge.wait_for_line("routing to 127.0.0.1 (127.0.0.1:" + std::to_string(server.login_port()) +
                                              " login, :" + std::to_string(server.world_port()) + " world)");
    ASSERT_TRUE(routing) << "the browser's connection was never routed";
    const auto peer_end = routing->find("] routing to");
    const auto peer_start = routing->rfind('[', peer_end);
    const auto peer = routing->substr(peer_start, peer_end - peer_start + 1);
    EXPECT_TRUE(bridge.wait_for_line(peer + " received ws close"));
    EXPECT_TRUE(bridge.wait_for_line(peer + " connection closed"));
}

}  // namespace
}  // namespace e2e
