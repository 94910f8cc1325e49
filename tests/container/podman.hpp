#pragma once

// podman as the container tests drive it: storage, state and cgroups of the
// test's own, so that the machine's containers and images are never seen or
// touched, and nothing the test makes outlives it.

#include "harness.hpp"
#include "tool.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace container {

class Podman {
public:
    Podman();
    // Removes every container it made, then the storage and the cgroups.
    ~Podman();
    Podman(const Podman&) = delete;
    Podman& operator=(const Podman&) = delete;

    // `podman ARGS` with the test's storage; standard output and error together.
    deploy::ToolResult run(const std::vector<std::string>& args,
                           std::chrono::seconds timeout = std::chrono::seconds(60)) const;
    // Standard output of a command whose output is one value, trimmed;
    // nullopt when it fails.
    std::optional<std::string> value(const std::vector<std::string>& args) const;

    // Options every container needs here: its cgroup under the test's own,
    // and resource limits this process can grant.
    std::vector<std::string> container_options() const;
    // The same for the containers of a build's steps.
    std::vector<std::string> build_options() const;

    // Why no container can run here, or nullopt when one ran: a run of
    // `true` in `image`.
    std::optional<std::string> cannot_run(const std::string& image) const;

    const std::string& scratch() const { return scratch_.path(); }

private:
    std::vector<std::string> options(const std::string& cgroup) const;
    // The limits of options() as containers.conf's defaults, for the
    // containers podman makes without such options (a pod's, from kube play).
    void write_containers_conf() const;
    void remove_cgroups() const;

    e2e::ScratchDir scratch_;
    std::string cgroup_parent_;
    // Where the pods' cgroups go, which kube play cannot be told: removed
    // afterwards when it was not there before and is empty.
    bool pods_cgroup_existed_ = false;
    // What podman makes on the machine whatever its storage options, among
    // the paths that did not exist before: removed afterwards if still there
    // and, for a directory, empty.
    std::vector<std::string> made_outside_;
};

}  // namespace container
