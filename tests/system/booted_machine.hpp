#pragma once

// A Debian bookworm machine booted with systemd as its PID 1 under
// systemd-nspawn, for running the package as an operator does. It shares
// this machine's network namespace, so what it serves on 127.0.0.1 the test
// reaches on 127.0.0.1, and nothing else.

#include "harness.hpp"
#include "tool.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace machine {

class BootedMachine {
public:
    // Unpacks `root_tarball` and boots it; on failure `why_not` says why
    // and nothing is left running.
    static std::unique_ptr<BootedMachine> boot(const std::string& root_tarball, std::string& why_not);
    ~BootedMachine();
    BootedMachine(const BootedMachine&) = delete;
    BootedMachine& operator=(const BootedMachine&) = delete;

    // A command inside, as root, with a clean environment; its output (both
    // streams) in `.err`.
    deploy::ToolResult run(const std::vector<std::string>& argv,
                           std::chrono::seconds timeout = std::chrono::seconds(60)) const;
    // Runs it and returns its output; fails the test when it does not exit 0.
    std::string must(const std::vector<std::string>& argv) const;
    // A file inside, written from outside; its parent must exist.
    void write(const std::string& path, const std::string& text) const;
    // Where the machine's path `path` is seen from here.
    std::string host_path(const std::string& path) const { return root_ + path; }

private:
    BootedMachine() = default;
    // Nothing when it has booted, else why not.
    std::optional<std::string> start(const std::string& root_tarball);

    e2e::ScratchDir dir_;
    std::string root_;
    std::string log_;
    std::unique_ptr<deploy::Child> nspawn_;
    pid_t leader_ = -1;
};

}  // namespace machine
