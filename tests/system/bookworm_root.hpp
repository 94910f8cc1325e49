#pragma once

// The Debian bookworm root that the tests booting or containing the package
// start from (bookworm_root.sh).

#include "tool.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

namespace machine {

// The tarball of a bookworm root that holds DEB's dependencies, made once
// with debootstrap and then cached; nullopt, with the script's output on
// standard error, when it cannot be made.
inline std::optional<std::string> bookworm_root(const std::string& deb) {
    // A cold run of debootstrap takes a minute or two.
    const auto made = deploy::run_tool({"/bin/bash", QM_SOURCE_DIR "/tests/system/bookworm_root.sh", deb},
                                       std::chrono::seconds(900));
    if (!made.ok()) {
        std::fprintf(stderr, "bookworm_root.sh failed:\n%s\n", made.err.c_str());
        return std::nullopt;
    }
    return deploy::last_line(made.err);
}

}  // namespace machine
