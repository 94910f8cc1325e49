#pragma once

// Headless Firefox ESR running one test page. Firefox cannot dump the DOM,
// so the page posts its verdict and log to a loopback port of the runner's
// (the `report` parameter it appends to the page's fragment), and the
// runner ends Firefox once that has come.

#include "chromium.hpp"

#include <chrono>
#include <string>

namespace e2e {

inline constexpr const char* FIREFOX = "/usr/bin/firefox-esr";
inline constexpr std::chrono::seconds FIREFOX_TIMEOUT{90};

// Loads `url` (whose fragment the runner extends) in Firefox with a fresh
// profile and returns what the page reported.
PageResult run_firefox_page(const std::string& url);

}  // namespace e2e
