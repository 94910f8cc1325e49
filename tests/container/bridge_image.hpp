#pragma once

// The image of deploy/container/Containerfile built from the Debian package
// in a Podman's storage, as the container tests run it.

#include "podman.hpp"

#include <string>

namespace container {

// The base the Containerfile names, made from a local root: nothing is pulled.
inline const std::string BASE = "docker.io/library/debian:bookworm-slim";
inline const std::string ROOT = "localhost/bookworm-root:test";
inline const std::string IMAGE = "localhost/quellmarsh-wsbridge:test";

// Why the container tests cannot run on this machine (not root, a tool
// missing), or empty.
std::string cannot_test_containers();

// Builds IMAGE from DEB in `podman`'s storage. The exit status for main():
// 0 once built, 77 (a skip) when podman cannot store or run an image here,
// 1 when the build fails; what went wrong is on standard error.
int build_bridge_image(const Podman& podman, const std::string& deb);

// main() of a container test program run as `PROGRAM DEB`: builds the image
// from DEB in a Podman of its own, points `podman` at it and runs the tests.
// A skip (77) where containers cannot be tested here.
int run_tests_with_bridge_image(int argc, char** argv, const Podman*& podman);

}  // namespace container
