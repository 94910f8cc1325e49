#pragma once

// Headless Chromium running one test page (browser/relay_page.html). The
// page writes its own verdict into the DOM, which Chromium dumps once the
// page has loaded; the page holds its load event back until then.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

inline constexpr const char* CHROMIUM = "/usr/bin/chromium";
inline constexpr std::chrono::seconds CHROMIUM_TIMEOUT{90};

// A fresh directory, removed with everything in it afterwards.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qm-browser");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A TCP port that takes connections (the kernel completes them) and never
// answers: the page loads a frame from it to hold back its load event.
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

struct PageResult {
    std::string browser = "chromium";
    std::optional<int> status;  // the browser's exit status; nullopt when it had to be killed
    std::optional<std::string> verdict;  // the page's #verdict, if it got that far
    std::string log;  // the page's #log: each step it took
    std::string dom, err;  // the browser's stdout and stderr, for diagnosis

    bool passed() const { return verdict && verdict->rfind("PASS", 0) == 0; }
    // Everything a failed test should show.
    std::string describe() const;
};

// Whether Chromium may speak QUIC: WebTransport needs it.
enum class Quic { off, on };

// Loads `url` in a fresh headless Chromium (its own profile, the test flags
// of this project plus `extra_flags`) and returns what the page concluded.
PageResult run_page(const std::string& url, const std::vector<std::string>& extra_flags = {}, Quic quic = Quic::off);

}  // namespace e2e
