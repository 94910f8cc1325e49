#pragma once

// The shipped scale-out recipe (deploy/scale-out/nginx-balancer.conf) run by
// an nginx process of the test's own, in a temporary directory, on loopback.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace deploy {

class Balancer {
public:
    // The recipe with only its addresses' ports replaced: its listen port by
    // a free one, its three bridges' by `bridge_ports`. `recipe`: the file,
    // the repository's by default, or the package's copy.
    explicit Balancer(const std::vector<std::uint16_t>& bridge_ports, const std::filesystem::path& recipe = {});
    ~Balancer();
    Balancer(const Balancer&) = delete;
    Balancer& operator=(const Balancer&) = delete;

    std::uint16_t port() const { return port_; }
    // nginx's error log so far.
    std::string error_log() const;

private:
    void start_on_a_free_port(const std::string& recipe);
    bool start();
    void stop();

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace deploy
