#include "podman.hpp"

#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace container {

namespace fs = std::filesystem;

namespace {

// The cache of image layers' digests that podman keeps beside the machine's
// storage, and runc's state directory; parents before children.
const char* const OUTSIDE_PATHS[] = {"/var/lib/containers", "/var/lib/containers/cache",
                                     "/var/lib/containers/cache/blob-info-cache-v1.boltdb", "/run/runc"};

// The cgroup parent of pods under the cgroupfs manager.
const std::string PODS_CGROUP = "/libpod_parent";
const char* const SYSTEM_CONTAINERS_CONF = "/usr/share/containers/containers.conf";

std::vector<fs::path> cgroup_tops(const std::string& cgroup) {
    std::vector<fs::path> tops = {fs::path("/sys/fs/cgroup") / cgroup.substr(1)};
    std::error_code ec;
    for (const auto& hierarchy : fs::directory_iterator("/sys/fs/cgroup", ec))
        tops.push_back(hierarchy.path() / cgroup.substr(1));
    return tops;
}

}  // namespace

Podman::Podman() : cgroup_parent_("/qm-container-test-" + std::to_string(::getpid())) {
    std::error_code ec;
    for (const char* path : OUTSIDE_PATHS)
        if (!fs::exists(path, ec)) made_outside_.push_back(path);
    for (const auto& top : cgroup_tops(PODS_CGROUP)) pods_cgroup_existed_ = pods_cgroup_existed_ || fs::exists(top, ec);
    write_containers_conf();
}

Podman::~Podman() {
    run({"pod", "rm", "--all", "--force", "--time", "0"});
    run({"rm", "--all", "--force", "--time", "0"});
    run({"rmi", "--all", "--force"});
    // Whatever a killed command left mounted goes before its directory does:
    // remove_all would otherwise walk into it.
    std::vector<std::string> mounts;
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point.starts_with(scratch() + "/")) mounts.push_back(point);
    }
    std::sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& point : mounts) ::umount2(point.c_str(), MNT_DETACH);
    remove_cgroups();
    std::error_code ec;
    for (auto path = made_outside_.rbegin(); path != made_outside_.rend(); ++path)
        if (!fs::is_directory(*path, ec) || fs::is_empty(*path, ec)) fs::remove(*path, ec);
}

deploy::ToolResult Podman::run(const std::vector<std::string>& args, std::chrono::seconds timeout) const {
    std::vector<std::string> argv = {
        "/usr/bin/env",
        // Otherwise a container with a health check gets a systemd timer on
        // the machine; the tests run the check themselves.
        "DISABLE_HC_SYSTEMD=true",
        "CONTAINERS_CONF=" + scratch() + "/containers.conf",
        "podman",
        "--root", scratch() + "/storage",
        "--runroot", scratch() + "/run",
        "--tmpdir", scratch() + "/tmp",
        "--events-backend", "none",
        // The configuration here names crun, which is not installed; and
        // systemd is not what manages cgroups on every machine the tests run on.
        "--runtime", "runc",
        "--cgroup-manager", "cgroupfs",
    };
    argv.insert(argv.end(), args.begin(), args.end());
    return deploy::run_tool(argv, timeout);
}

std::optional<std::string> Podman::value(const std::vector<std::string>& args) const {
    const auto result = run(args);
    if (!result.ok()) return std::nullopt;
    return deploy::last_line(result.err);
}

std::vector<std::string> Podman::container_options() const { return options(cgroup_parent_); }

// A build's step runs in the cgroup it is given, not below it, and runc
// cannot deny devices to a cgroup that has children: a leaf of its own.
std::vector<std::string> Podman::build_options() const { return options(cgroup_parent_ + "/build"); }

std::vector<std::string> Podman::options(const std::string& cgroup) const {
    // podman asks runc for limits above this process's hard ones by default,
    // which fails without CAP_SYS_RESOURCE: ask for what is ours to give.
    // podman itself runs with RLIMIT_NPROC lowered (32768 here), and the
    // container needs a few dozen threads.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const auto nofile = std::to_string(files.rlim_max);
    return {"--cgroup-parent", cgroup, "--ulimit", "nofile=" + nofile + ":" + nofile,
            "--ulimit", "nproc=4096:4096"};
}

std::optional<std::string> Podman::cannot_run(const std::string& image) const {
    std::vector<std::string> args = {"run", "--rm", "--network", "none"};
    const auto options = container_options();
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {image, "true"});
    const auto result = run(args);
    if (result.ok()) return std::nullopt;
    return "podman cannot run a container here (status " +
           (result.status ? std::to_string(*result.status) : std::string("none: timed out")) + "): " + result.err;
}

// The machine's file with the limits added: the file that CONTAINERS_CONF
// names replaces it.
void Podman::write_containers_conf() const {
    std::ifstream system(SYSTEM_CONTAINERS_CONF);
    std::ostringstream conf;
    conf << system.rdbuf();
    std::string text = conf.str();
    const auto options = container_options();
    std::string limits = "default_ulimits = [";
    for (std::size_t i = 0; i + 1 < options.size(); ++i)
        if (options[i] == "--ulimit") limits += "\"" + options[i + 1] + "\", ";
    limits += "]\n";
    const auto table = text.find("[containers]\n");
    if (table == std::string::npos)
        text = "[containers]\n" + limits + text;
    else
        text.insert(table + 13, limits);
    std::ofstream(scratch() + "/containers.conf") << text;
}

// Under cgroup v1 the parent is made in every hierarchy; under v2 once.
// rmdir removes an empty cgroup, its control files with it.
void Podman::remove_cgroups() const {
    auto tops = cgroup_tops(cgroup_parent_);
    if (!pods_cgroup_existed_) {
        const auto pods = cgroup_tops(PODS_CGROUP);
        tops.insert(tops.end(), pods.begin(), pods.end());
    }
    std::error_code ec;
    for (const auto& top : tops) {
        if (!fs::is_directory(top, ec)) continue;
        std::vector<std::string> dirs = {top.string()};
        for (const auto& entry : fs::recursive_directory_iterator(top, ec))
            if (entry.is_directory(ec)) dirs.push_back(entry.path().string());
        std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        for (const auto& dir : dirs) ::rmdir(dir.c_str());
    }
}

}  // namespace container
