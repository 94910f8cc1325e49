#pragma once

// Headless Chromium for the browser tests: a page from tests/e2e/browser/
// runs against the bridge and writes its verdict into the DOM, which the
// browser dumps once the page's load event has fired.

#include "harness.hpp"

#include <optional>
#include <string>
#include <vector>

namespace e2e {

inline constexpr const char* CHROMIUM = "/usr/bin/chromium";
inline constexpr auto CHROMIUM_TIMEOUT = 60s;

// The flags every run takes: headless, nothing fetched from anywhere, a
// profile of its own in `profile_dir`, the DOM dumped on stdout.
std::vector<std::string> headless_flags(const std::string& profile_dir);

// A TCP port that takes connections (the kernel completes them) and never
// answers: a page loads a frame from it to hold back its load event until
// it has written its verdict.
class SilentPort {
public:
    SilentPort();
    ~SilentPort();
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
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

// Runs Chromium on `url` in its own process group, so that the helpers it
// forks can be killed along with it when it overruns CHROMIUM_TIMEOUT.
BrowserRun run_chromium(const std::vector<std::string>& flags, const std::string& url, const std::string& err_path);

// The text of <pre id="...">, as the DOM dump serialises it.
std::optional<std::string> element_text(const std::string& dom, const std::string& id);

// The last `n` characters, for failure messages.
std::string tail(const std::string& text, std::size_t n = 2000);

}  // namespace e2e
