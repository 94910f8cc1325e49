#include "bridge_image.hpp"

#include "../system/bookworm_root.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace container {

namespace fs = std::filesystem;

namespace {

// The root as the slim image has it: no package lists, no downloaded
// packages. Offline, apt then finds nothing but what is installed, as a
// build without the network finds it: a dependency the root lacked would
// fail the build instead of coming from its cache.
bool make_slim_base(const Podman& podman) {
    const auto name = "qm-base-" + std::to_string(::getpid());
    std::vector<std::string> args = {"run", "--name", name, "--network", "none"};
    const auto options = podman.container_options();
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(),
                {ROOT, "sh", "-c", "rm -rf /var/lib/apt/lists/* /var/cache/apt/archives/*.deb /var/cache/apt/*.bin"});
    const std::vector<std::vector<std::string>> steps = {args, {"commit", name, BASE}, {"rm", name}};
    for (const auto& step : steps) {
        const auto result = podman.run(step);
        if (!result.ok()) {
            fmt::print(stderr, "making the base image: podman {} failed:\n{}\n", step[0], result.err);
            return false;
        }
    }
    return true;
}

// The image from the Containerfile, the package alone in its build context.
// No network for the build: the base has every dependency, and nothing else
// may be fetched.
bool build_image(const Podman& podman, const std::string& deb) {
    const auto context = podman.scratch() + "/context";
    fs::create_directories(context);
    fs::copy_file(deb, context + "/" + fs::path(deb).filename().string());
    std::vector<std::string> args = {"build", "--format", "docker", "--network", "none",
                                     "--file", QM_SOURCE_DIR "/deploy/container/Containerfile", "--tag", IMAGE};
    const auto options = podman.build_options();
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(context);
    const auto build = podman.run(args, std::chrono::seconds(300));
    if (!build.ok()) fmt::print(stderr, "podman build failed:\n{}\n", build.err);
    return build.ok();
}

}  // namespace

std::string cannot_test_containers() {
    if (::geteuid() != 0) return "the container tests run podman as root";
    for (const char* tool : {"/usr/bin/podman", "/usr/sbin/runc", "/usr/bin/slirp4netns"})
        if (::access(tool, X_OK) != 0) return fmt::format("{} is missing (scripts/setup.sh installs it)", tool);
    return {};
}

int build_bridge_image(const Podman& podman, const std::string& deb) {
    const auto tarball = machine::bookworm_root(deb);
    if (!tarball) return 1;
    const auto imported = podman.run({"import", *tarball, ROOT}, std::chrono::seconds(120));
    if (!imported.ok()) {
        fmt::print(stderr, "SKIP: podman cannot store an image here: {}\n", imported.err);
        return 77;
    }
    if (const auto why = podman.cannot_run(ROOT)) {
        fmt::print(stderr, "SKIP: {}\n", *why);
        return 77;
    }
    return make_slim_base(podman) && build_image(podman, deb) ? 0 : 1;
}

int run_tests_with_bridge_image(int argc, char** argv, const Podman*& podman) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        fmt::print(stderr, "usage: {} DEB\n", argv[0]);
        return 2;
    }
    if (const auto why = cannot_test_containers(); !why.empty()) {
        fmt::print(stderr, "SKIP: {}\n", why);
        return 77;
    }
    const Podman instance;
    if (const int status = build_bridge_image(instance, argv[1]); status != 0) return status;
    podman = &instance;
    const int status = RUN_ALL_TESTS();
    podman = nullptr;
    return status;
}

}  // namespace container
