/*
 * Runs Chromium once on a URL and turns its dumped DOM into a result a test can check. run_page()
 * builds the flags around a temporary profile, run_chromium() collects stdout, exit status and
 * stderr, and element_text() then picks the verdict and log out of the dump. A single deadline
 * covers both the reading and the wait for exit. The temporary directory also holds the stderr
 * file, so it has to outlive the run.
 */
#include "chromium.hpp"

#include "browser_process.hpp"
#include "harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace e2e {

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which
    // afterwards holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

SilentPort::SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in sin is zero, so the kernel picks a free one, and local_port() is asked for it
    // afterwards.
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

// Reads stdout to its end before waiting for the exit: a browser blocked on a full pipe could not
// finish.
BrowserRun run_chromium(const std::vector<std::string>& flags, const std::string& url, const std::string& err_path) {
    std::vector<std::string> args = flags;
    args.push_back(url);
    BrowserProcess chromium(CHROMIUM, args, err_path);

    BrowserRun run;
    const auto deadline = std::chrono::steady_clock::now() + CHROMIUM_TIMEOUT;
    char buf[65536];
    for (;;) {
        pollfd p{chromium.stdout_fd(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        // A timeout or an interrupted poll goes round again, and the check above ends the loop
        // once no time is left.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const auto n = ::read(chromium.stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        run.dom.append(buf, static_cast<std::size_t>(n));
    }
    // Past the deadline the browser is killed, and its status stays unknown.
    run.status = chromium.wait_until(deadline);
    // Comes after the status is copied, so a browser killed here still reports nullopt, and before
    // stderr is read, so the browser has stopped writing to it.
    chromium.kill();

    std::ifstream err(err_path);
    run.err.assign(std::istreambuf_iterator<char>(err), {});
    return run;
}

// The text of <pre id="...">, as the DOM dump serialises it.
std::optional<std::string> element_text(const std::string& dom, const std::string& id) {
    // The opening tag must match exactly: with any further attribute on the element the result is
    // nullopt.
    const std::string open = "<pre id=\"" + id + "\">";
    const auto start = dom.find(open);
    if (start == std::string::npos) return std::nullopt;
    const auto end = dom.find("</pre>", start);
    if (end == std::string::npos) return std::nullopt;
    // For id log the opening tag has 14 characters; with start 0 and the closing tag at 16, the
    // text is the 2 characters from 14.
    return dom.substr(start + open.size(), end - start - open.size());
}

// Keeps the end, where the latest output is: 2000 characters come back whole, 2001 become three
// dots and the last 2000.
std::string tail(const std::string& text, std::size_t n = 2000) {
    return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

}  // namespace

std::string PageResult::describe() const {
    // Tested first because the next branch dereferences status.
    if (!status)
        return browser + " did not finish in time; stderr:\n" + tail(err);
    if (!verdict)
        return "no verdict from the page (" + browser + " status " + std::to_string(*status) + ")\nstdout:\n" +
               tail(dom) + "\nstderr:\n" + tail(err);
    return "page verdict: " + *verdict + "\npage log:\n" + log;
}

PageResult run_page(const std::string& url, const std::vector<std::string>& extra_flags, Quic quic) {
    PageResult result;
    if (::access(CHROMIUM, X_OK) != 0) {
        // The same status the child gives when execve fails. As it is set, describe() takes its
        // no-verdict branch and shows this message.
        result.status = 127;
        result.err = std::string(CHROMIUM) + " is missing: scripts/setup.sh installs the Debian package chromium";
        return result;
    }
    TempDir profile;
    std::vector<std::string> flags{"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync", "--no-first-run",
                                   "--user-data-dir=" + profile.path() + "/profile", "--dump-dom"};
    // Off unless a page needs it: QUIC would otherwise race any TCP
    // connection to a server that offers HTTP/3.
    if (quic == Quic::off) flags.push_back("--disable-quic");
    flags.insert(flags.end(), extra_flags.begin(), extra_flags.end());
    auto run = run_chromium(flags, url, profile.path() + "/stderr.txt");
    result.status = run.status;
    result.dom = std::move(run.dom);
    result.err = std::move(run.err);
    // A run that was cut off gets no verdict even if its partial dump contains one, so passed() is
    // false for it.
    if (result.status) {
        result.verdict = element_text(result.dom, "verdict");
        result.log = element_text(result.dom, "log").value_or("");
    }
    return result;
}

}  // namespace e2e
