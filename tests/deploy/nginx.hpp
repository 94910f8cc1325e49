#pragma once

// nginx as the deployment tests run it: a master process of the test's own
// whose prefix, configuration, pid file, logs and temporary files all live in
// one directory; the system's nginx service and its files are never touched.

#include "tool.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace deploy {

inline constexpr const char* NGINX = "/usr/sbin/nginx";

// The site file operators install: deploy/nginx/quellmarsh-wsbridge.conf.
std::string shipped_site();

struct Replacement {
    std::string from, to;
};
// `text` with every occurrence of each `from` replaced. Throws naming a
// `from` that does not occur: a shipped file the test no longer matches must
// fail the test, not quietly run with its own values.
std::string replaced(std::string text, const std::vector<Replacement>& replacements);

// The value of a directive that occurs exactly once outside comments, such
// as "1h" in "proxy_read_timeout 1h;"; throws otherwise.
std::string directive_value(const std::string& config, const std::string& directive);

// An nginx time ("75", "30s", "1h", "1m30s", "500ms") in milliseconds.
std::chrono::milliseconds nginx_time(const std::string& value);

class NginxProcess {
public:
    // `http_block` goes inside the http block. Returns once nginx accepts on
    // every one of `ports`; throws with nginx's error log if it stops first.
    NginxProcess(const std::string& dir, const std::string& http_block, const std::vector<std::uint16_t>& ports);

    std::string error_log() const;
    std::string access_log() const;

private:
    std::string dir_;
    std::optional<Child> child_;
};

}  // namespace deploy
