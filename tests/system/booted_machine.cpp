#include "booted_machine.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace machine {

using namespace std::chrono_literals;

namespace {

// The machine's init: the child of nspawn named systemd. Before it, nspawn
// runs a short-lived child of its own that sets the machine up.
std::optional<pid_t> init_under(pid_t parent) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    std::optional<pid_t> found;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces and parentheses.
        const auto after_comm = line.rfind(')');
        if (after_comm == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (line.find("(systemd)") != std::string::npos &&
            std::sscanf(line.c_str() + after_comm + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

std::string tail_of(const std::string& path, std::size_t lines) {
    std::ifstream in(path);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
    return out;
}

}  // namespace

std::unique_ptr<BootedMachine> BootedMachine::boot(const std::string& root_tarball, std::string& why_not) {
    std::unique_ptr<BootedMachine> machine(new BootedMachine());
    if (auto failure = machine->start(root_tarball)) {
        why_not = *failure;
        return nullptr;
    }
    return machine;
}

std::optional<std::string> BootedMachine::start(const std::string& root_tarball) {
    root_ = dir_.path() + "/root";
    log_ = dir_.path() + "/nspawn.log";
    if (::mkdir(root_.c_str(), 0755) != 0) return "cannot make " + root_;
    const auto unpacked = deploy::run_tool(
        {"/usr/bin/tar", "--zstd", "-xf", root_tarball, "-C", root_, "--numeric-owner"}, 300s);
    if (!unpacked.ok()) return "cannot unpack " + root_tarball + ": " + unpacked.err;

    // Booted, not registered with a machine manager: this machine's PID 1 may
    // not be systemd, and then only these two options let nspawn run.
    const std::string name = "qm-test-" + std::to_string(::getpid());
    nspawn_ = std::make_unique<deploy::Child>(
        std::vector<std::string>{"/usr/bin/systemd-nspawn", "--quiet", "--directory=" + root_, "--boot",
                                 "--register=no", "--keep-unit", "--machine=" + name, "--console=passive"},
        log_);
    const bool found = e2e::eventually([&] {
        if (!nspawn_->running()) return true;
        if (auto init = init_under(nspawn_->pid())) leader_ = *init;
        return leader_ > 0;
    }, 30s);
    if (!found || leader_ <= 0) return "systemd-nspawn did not start the machine's init:\n" + tail_of(log_, 20);

    // Until systemd listens on its bus the answer is "offline"; "degraded" is
    // booted too: some unit failed, which the checks then show.
    std::string state;
    const bool booted = e2e::eventually([&] {
        state = run({"systemctl", "is-system-running", "--wait"}, 120s).err;
        if (state.find("running") != std::string::npos || state.find("degraded") != std::string::npos) return true;
        if (!nspawn_->running()) return true;
        std::this_thread::sleep_for(100ms);
        return false;
    }, 120s);
    if (!booted || !nspawn_->running()) {
        return "the machine did not finish booting (" + state + "):\n" + tail_of(log_, 20);
    }
    return std::nullopt;
}

BootedMachine::~BootedMachine() {
    if (nspawn_ && leader_ > 0 && nspawn_->running()) {
        run({"systemctl", "poweroff", "--no-block"}, 10s);
        e2e::eventually([&] { return !nspawn_->running(); }, 30s);
    }
    // The Child stops nspawn if it still runs; the directory goes after it.
    nspawn_.reset();
}

deploy::ToolResult BootedMachine::run(const std::vector<std::string>& argv, std::chrono::seconds timeout) const {
    std::vector<std::string> inside{"/usr/bin/nsenter", "--target", std::to_string(leader_), "--all",
                                    "/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                                    "SYSTEMD_COLORS=0", "SYSTEMD_PAGER="};
    inside.insert(inside.end(), argv.begin(), argv.end());
    return deploy::run_tool(inside, timeout);
}

std::string BootedMachine::must(const std::vector<std::string>& argv) const {
    const auto result = run(argv);
    std::string command;
    for (const auto& a : argv) command += a + " ";
    EXPECT_TRUE(result.ok()) << command << "exited " << result.status.value_or(-1) << ":\n" << result.err;
    return result.err;
}

void BootedMachine::write(const std::string& path, const std::string& text) const {
    deploy::write_file(host_path(path), text);
}

}  // namespace machine
