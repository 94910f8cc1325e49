#pragma once

// A browser as a child process, in a process group of its own so that the
// helpers it forks die with it: its stdout on a pipe, its stderr in a file.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

class BrowserProcess {
public:
    // Runs `binary` with `args` (argv[0] excluded) and `env` added to this
    // process's environment.
    BrowserProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& err_path,
                   const std::vector<std::pair<std::string, std::string>>& env = {});
    ~BrowserProcess();  // kills the group
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;

    int stdout_fd() const { return out_fd_; }
    // Its exit status once it has exited, without waiting; 128 + the signal
    // when a signal ended it.
    std::optional<int> exited();
    // Waits for it to exit until `deadline`.
    std::optional<int> wait_until(std::chrono::steady_clock::time_point deadline);
    // Kills the whole group and reaps the browser.
    void kill();

private:
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::optional<int> status_;
};

}  // namespace e2e
