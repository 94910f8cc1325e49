#pragma once

// Running the command-line tools a deployment test needs (openssl, nginx) as
// child processes of the test, never as system services.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace deploy {

struct ToolResult {
    std::optional<int> status;  // nullopt when it overran and was killed
    std::string err;            // standard output and error, interleaved
    bool ok() const { return status == 0; }
};

// Runs argv[0] (an absolute path) to completion.
ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::seconds timeout = std::chrono::seconds(60));

// A long-running child in a process group of its own, so that stopping it
// also stops whatever it forked (nginx's workers).
class Child {
public:
    // Standard output and error go to `log_path`.
    Child(const std::vector<std::string>& argv, const std::string& log_path);
    ~Child();  // SIGTERM, a grace period, then SIGKILL to the whole group
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running();  // false once it has exited (it is then not yet reaped)
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// The pointers execv takes: into `args`, which must outlive them, null-ended.
std::vector<char*> argv_of(std::vector<std::string>& args);

// A TCP port free on both 127.0.0.1 and ::1 at the time of the call.
std::uint16_t free_port();

// The last line of a command's output, trailing blanks dropped: where a
// command that prints one value puts it, after anything it warned about.
std::string last_line(std::string output);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

}  // namespace deploy
