/*
 * Runs one test page in headless Firefox and collects what it reports over loopback HTTP. The run
 * writes a fresh profile, opens a listening port, hands the page that port's address in its URL
 * fragment, then polls until a report comes, the browser exits or the deadline passes. Each poll
 * takes at most one connection, reads its body and answers it before closing. The listener has to
 * exist before the URL is built, since the URL carries its port, and the browser's stderr is read
 * only after the process object is gone.
 */
#include "firefox.hpp"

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
#include <optional>
#include <stdexcept>

namespace e2e {
namespace {

// What the fresh profile needs: WebTransport and HTTP/3 on, and nothing that
// reaches out on its own (this machine has no outside network) or waits for
// a first-run answer. Remote settings take no other server in a release
// build, so their host resolves to loopback, where nothing answers; Glean's
// pings are dropped before upload.
constexpr const char* USER_JS = R"(user_pref("network.webtransport.enabled", true);
user_pref("network.webtransport.datagrams.enabled", true);
user_pref("network.http.http3.enable", true);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.startup.page", 0);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.archive.enabled", false);
user_pref("toolkit.telemetry.server", "");
user_pref("app.update.enabled", false);
user_pref("app.normandy.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.provider.mozilla.updateURL", "");
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.newtabpage.activity-stream.feeds.topsites", false);
user_pref("browser.newtabpage.activity-stream.feeds.section.topstories", false);
user_pref("browser.newtabpage.activity-stream.showSponsoredTopSites", false);
user_pref("browser.topsites.contile.enabled", false);
user_pref("browser.urlbar.quicksuggest.enabled", false);
user_pref("dom.push.enabled", false);
user_pref("dom.push.connection.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.prefetch-next", false);
user_pref("network.predictor.enabled", false);
user_pref("network.trr.mode", 5);
user_pref("media.gmp-manager.updateEnabled", false);
user_pref("browser.region.network.url", "");
user_pref("telemetry.fog.test.localhost_port", -1);
user_pref("network.dns.localDomains", "firefox.settings.services.mozilla.com");
)";

// One request from the page: its head and the body its Content-Length gives.
std::optional<std::string> read_post_body(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string request;
    char buf[8192];
    // The head and body may arrive split over several reads, so each pass searches everything
    // gathered so far before waiting for more.
    while (std::chrono::steady_clock::now() < deadline) {
        const auto head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const auto field = request.find("\r\nContent-Length: ");
            // A match past the head's end lies in the body and does not count. A request without
            // the field, such as a plain GET, gives nullopt at once instead of waiting out the
            // deadline.
            if (field == std::string::npos || field > head_end) return std::nullopt;
            // 18 is the length of the searched text, its leading line break included; stoul stops
            // at the carriage return after the digits.
            const auto length = std::stoul(request.substr(field + 18));
            // The 4 skips the blank line's bytes: with the head ending at 40 and a length of 7,
            // the body starts at 44 and is complete once 51 bytes are in.
            if (request.size() >= head_end + 4 + length) return request.substr(head_end + 4, length);
        }
        pollfd p{fd, POLLIN, 0};
        // The short wait brings the loop back to its deadline check even when the client sends
        // nothing.
        if (::poll(&p, 1, 100) <= 0) continue;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        // The client closed or failed before its body was whole; the partial text is dropped.
        if (n <= 0) return std::nullopt;
        request.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Where the page posts its report: "<verdict>\n<log>".
class ReportPort {
public:
    ReportPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in `sin` is still zero, so the kernel picks a free one, and it has to be read
        // back after the bind.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("report port");
        port_ = local_port(fd_);
    }
    ~ReportPort() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    ReportPort(const ReportPort&) = delete;
    ReportPort& operator=(const ReportPort&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/report"; }

    // The report, once one has come within `wait`; a request that is not one
    // (a preflight, a favicon) is answered and passed over.
    std::optional<std::string> take(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        // A listening socket polls readable once a connection is pending. Running out of time
        // gives nullopt, the same result as a request without a report, and the caller simply asks
        // again.
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return std::nullopt;
        // This limit is separate from `wait`: a slow client can keep the call for about 5 s more.
        auto body = read_post_body(client, std::chrono::steady_clock::now() + 5s);
        // The page's origin differs from this port's, hence the header that admits any origin. The
        // answer goes out whether or not a body was found.
        constexpr std::string_view answer =
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
        return body;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace

PageResult run_firefox_page(const std::string& url) {
    PageResult result;
    result.browser = "firefox";
    // 127 is the shell's status for a command not found; nothing has been started or created at
    // this point.
    if (::access(FIREFOX, X_OK) != 0) {
        result.status = 127;
        result.err = std::string(FIREFOX) + " is missing: scripts/setup.sh installs the Debian package firefox-esr";
        return result;
    }
    // Declared outside the browser's block, so the directory outlives the process that uses it.
    TempDir home("qm-firefox");
    const auto profile = home.path() + "/profile";
    std::filesystem::create_directory(profile);
    // The temporary stream closes at the end of this statement, so the preferences are on disk
    // before Firefox starts.
    std::ofstream(profile + "/user.js") << USER_JS;
    ReportPort report;
    // A URL ending in "page.html" gains "#report=...", while one ending in "page.html#a=1" gains
    // "&report=...".
    const auto separator = url.find('#') == std::string::npos ? "#" : "&";
    const auto page = url + separator + "report=" + report.url();

    const auto deadline = std::chrono::steady_clock::now() + FIREFOX_TIMEOUT;
    {
        // The block ends this object's lifetime before stderr.txt is read below.
        BrowserProcess firefox(FIREFOX, {"--headless", "--no-remote", "--new-instance", "--profile", profile, page},
                               home.path() + "/stderr.txt", {{"HOME", home.path()}, {"MOZ_HEADLESS", "1"}});
        std::optional<std::string> body;
        while (!body && !firefox.exited() && std::chrono::steady_clock::now() < deadline) body = report.take(200ms);
        // Firefox does not exit by itself once the page is done.
        result.status = body ? std::optional<int>(0) : firefox.exited();
        if (body) {
            const auto newline = body->find('\n');
            // "pass\none\ntwo" gives the verdict "pass" and the log "one\ntwo"; without a newline
            // the whole body is the verdict.
            result.verdict = body->substr(0, newline);
            result.log = newline == std::string::npos ? "" : body->substr(newline + 1);
        }
    }
    std::ifstream err(home.path() + "/stderr.txt");
    result.err.assign(std::istreambuf_iterator<char>(err), {});
    return result;
}

}  // namespace e2e
