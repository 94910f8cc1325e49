// One GET /metrics on the bridge's metrics listener, bounded in time.
#pragma once

#include "support.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hostile {

struct Scrape {
    std::optional<std::string> body;  // none when no whole answer came in time
    double seconds = 0;               // until the answer ended, or until giving up
    std::string failure;              // why there is no body
};

Scrape scrape_metrics(std::uint16_t port, milliseconds timeout);

// The value of the sample line that starts with `series` (name and labels, as
// exposed), or nothing.
std::optional<double> sample(std::string_view body, std::string_view series);

}  // namespace hostile
