// The bridge binary under test as a child process: optionally in a network
// namespace, with files bound over /etc paths in a mount namespace of its
// own, and with a lowered open-file limit. Its standard error goes to a
// LogTap. Killed with the bench (PR_SET_PDEATHSIG) so that no run leaves one behind.
#pragma once

#include "log_tap.hpp"
#include "support.hpp"

#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hostile {

struct BridgeOptions {
    std::string binary;
    std::string listen = "127.0.0.1:0";                         // --listen, first on its own
    std::vector<std::string> args;
    bool metrics = false;                                       // --metrics-listen 127.0.0.1:0
    std::optional<rlim_t> descriptor_limit;                     // soft = hard
    std::string netns_path;                                     // /run/netns/NAME, or empty
    std::vector<std::pair<std::string, std::string>> overlays;  // file, path it is bound over
    std::string log_copy;                                       // a file for a copy of its log, or empty
};

class BridgeProcess {
public:
    // Starts the bridge and waits for its listening line (and the metrics
    // one); throws with the start of its log when they do not come.
    explicit BridgeProcess(const BridgeOptions& options);
    ~BridgeProcess();
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    std::uint16_t metrics_port() const { return metrics_port_; }
    LogTap& log() { return *log_; }
    bool running();

private:
    std::uint16_t port_from_line(std::string_view needle, std::string_view after, std::string_view end);

    pid_t pid_ = -1;
    bool reaped_ = false;
    std::uint16_t port_ = 0;
    std::uint16_t metrics_port_ = 0;
    std::unique_ptr<LogTap> log_;
};

}  // namespace hostile
