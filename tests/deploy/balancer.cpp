#include "balancer.hpp"

#include "harness.hpp"
#include "nginx.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace deploy {

namespace {

using namespace std::chrono_literals;

// Debian builds the stream module as a dynamic module (libnginx-mod-stream).
constexpr const char* STREAM_MODULE = "/usr/lib/nginx/modules/ngx_stream_module.so";

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Replaces `from`, which must occur exactly once: a recipe that no longer has
// the expected shape fails the test instead of running half-substituted.
void replace_once(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
        throw std::runtime_error("the recipe should name " + from + " exactly once");
    text.replace(at, from.size(), to);
}

}  // namespace

Balancer::Balancer(const std::vector<std::uint16_t>& bridge_ports, const std::filesystem::path& recipe_file) {
    if (::access(NGINX, X_OK) != 0) throw std::runtime_error(std::string(NGINX) + " missing: run scripts/setup.sh");
    std::string recipe = read_file(recipe_file.empty()
                                       ? std::filesystem::path(QM_DEPLOY_DIR) / "scale-out/nginx-balancer.conf"
                                       : recipe_file);
    if (recipe.empty()) throw std::runtime_error("the recipe is missing or empty");
    if (bridge_ports.size() != 3) throw std::runtime_error("the recipe names three bridges");
    for (std::size_t i = 0; i < bridge_ports.size(); ++i)
        replace_once(recipe, "server 127.0.0.1:" + std::to_string(8081 + i) + " ",
                     "server 127.0.0.1:" + std::to_string(bridge_ports[i]) + " ");
    replace_once(recipe, "listen 127.0.0.1:8080;", "listen 127.0.0.1:@PORT@;");

    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-balancer.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    try {
        start_on_a_free_port(recipe);
    } catch (...) {
        std::filesystem::remove_all(dir_);
        throw;
    }
}

void Balancer::start_on_a_free_port(const std::string& recipe) {
    // A port found free may be taken before nginx binds it; another one then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        std::string balancer = recipe;
        replace_once(balancer, "@PORT@", std::to_string(port_));
        write_file(dir_ / "balancer.conf", balancer);
        // What Debian's nginx.conf provides around an included file; at
        // notice level the log shows each bridge marked down.
        std::ostringstream main;
        main << "daemon off;\n"
             << "worker_processes 1;\n"
             << "pid " << (dir_ / "nginx.pid").string() << ";\n"
             << "error_log " << (dir_ / "error.log").string() << " notice;\n"
             << "worker_rlimit_nofile 4096;\n";
        if (::access(STREAM_MODULE, R_OK) == 0) main << "load_module " << STREAM_MODULE << ";\n";
        main << "events { worker_connections 2048; }\n"
             << "include " << (dir_ / "balancer.conf").string() << ";\n";
        write_file(dir_ / "nginx.conf", main.str());
        if (start()) return;
        if (read_file(dir_ / "error.log").find("Address already in use") == std::string::npos) break;
    }
    throw std::runtime_error("nginx did not start:\n" + read_file(dir_ / "error.log") + read_file(dir_ / "nginx.out"));
}

bool Balancer::start() {
    // Made before the fork: another thread may hold the allocator's lock then.
    const std::string prefix = dir_.string() + "/";
    const std::string conf = (dir_ / "nginx.conf").string();
    const std::string log = (dir_ / "error.log").string();
    const std::string out_path = (dir_ / "nginx.out").string();
    pid_ = ::fork();
    if (pid_ == 0) {
        // A group of its own, so that its workers can be killed with it.
        ::setpgid(0, 0);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        // Only the standard streams: an inherited client socket would outlive
        // the test's close of it.
        ::close_range(3, ~0U, 0);
        ::execl(NGINX, NGINX, "-p", prefix.c_str(), "-c", conf.c_str(), "-e", log.c_str(), nullptr);
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (e2e::connect_error(port_) == 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    stop();
    return false;
}

void Balancer::stop() {
    if (pid_ <= 0) return;
    // SIGTERM: nginx's fast shutdown, which does not wait for sessions.
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
}

Balancer::~Balancer() {
    stop();
    if (::testing::Test::HasFailure()) {
        std::fprintf(stderr, "nginx's directory kept: %s\n", dir_.c_str());
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string Balancer::error_log() const { return read_file(dir_ / "error.log"); }

}  // namespace deploy
