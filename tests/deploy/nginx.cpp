/*
 * Edits and reads nginx configuration as plain text, and runs an nginx process on a configuration
 * assembled around a caller's http block. The text helpers throw std::runtime_error when their
 * input lacks the expected shape, so that a mismatch ends the test early. NginxProcess keeps its
 * files under one directory: the constructor writes the configuration, starts the child and polls
 * the given ports, so an object that exists has been seen accepting on them. The log readers go
 * back to the same directory.
 */
#include "nginx.hpp"

#include "harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace deploy {

using namespace std::chrono_literals;

std::string shipped_site() { return read_file(std::string(QM_DEPLOY_DIR) + "/nginx/quellmarsh-wsbridge.conf"); }

std::string replaced(std::string text, const std::vector<Replacement>& replacements) {
    // The pairs apply in order, each to the text the earlier ones left, so a later `from` can also
    // match what an earlier `to` put in.
    for (const auto& [from, to] : replacements) {
        auto at = text.find(from);
        if (at == std::string::npos) throw std::runtime_error("the shipped site no longer contains: " + from);
        // The search resumes behind the inserted text, so a `to` that contains its own `from` is
        // not replaced again: with "80" to "8080", "listen 80;" becomes "listen 8080;" and the
        // scan goes on at ";".
        for (; at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
    }
    return text;
}

std::string directive_value(const std::string& config, const std::string& directive) {
    // Statements end at ';', '{' or '}'; comments run from '#' to the end of the line.
    std::vector<std::string> values;
    std::vector<std::string> words;
    std::string word;
    bool comment = false;
    for (const char c : config + "\n") {
        if (comment) {
            comment = c != '\n';
            continue;
        }
        const bool ends_word = c == '#' || c == ';' || c == '{' || c == '}' || std::isspace(static_cast<unsigned char>(c));
        if (!ends_word) {
            word += c;
            continue;
        }
        if (!word.empty()) words.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is emptied explicitly before the
        // next word.
        word.clear();
        // The words gathered so far stay, so a statement may continue on the line after a comment.
        comment = c == '#';
        if (c == ';' || c == '{' || c == '}') {
            // Only a statement of two words counts: "proxy_read_timeout 1h;" leaves
            // {"proxy_read_timeout", "1h"} and yields "1h". Braces clear the words as well,
            // otherwise "server {" would run into the first statement of its block.
            if (c == ';' && words.size() == 2 && words[0] == directive) values.push_back(words[1]);
            words.clear();
        }
    }
    // Nesting is not tracked: the same directive in two server blocks counts as two and throws,
    // just as none does.
    if (values.size() != 1)
        throw std::runtime_error(directive + " occurs " + std::to_string(values.size()) + " times in the configuration");
    return values.front();
}

// Adds up number and unit pairs from left to right: "1m30s" is 60000 + 30000 = 90000 ms. A number
// without a unit is seconds, so "75" is 75000 ms.
std::chrono::milliseconds nginx_time(const std::string& value) {
    using std::chrono::hours;
    std::chrono::milliseconds total{0};
    std::size_t at = 0;
    while (at < value.size()) {
        const auto digits_end = value.find_first_not_of("0123456789", at);
        if (digits_end == at) throw std::runtime_error("not an nginx time: " + value);
        // Both searches give npos at the end of the text. Clamped to the size, "75" gets an empty
        // unit and the loop ends.
        const auto unit_start = std::min(digits_end, value.size());
        const auto unit_end = std::min(value.find_first_of("0123456789", unit_start), value.size());
        const auto n = std::stoll(value.substr(at, unit_start - at));
        const auto unit = value.substr(unit_start, unit_end - unit_start);
        if (unit == "ms") total += std::chrono::milliseconds(n);
        else if (unit == "s" || unit.empty()) total += std::chrono::seconds(n);
        else if (unit == "m") total += std::chrono::minutes(n);
        else if (unit == "h") total += hours(n);
        else if (unit == "d") total += hours(24 * n);
        else if (unit == "w") total += hours(24 * 7 * n);
        else throw std::runtime_error("not an nginx time: " + value);
        at = unit_end;
    }
    // The loop never runs for an empty value, which would otherwise pass as zero.
    if (value.empty()) throw std::runtime_error("not an nginx time: an empty value");
    return total;
}

NginxProcess::NginxProcess(const std::string& dir, const std::string& http_block, const std::vector<std::uint16_t>& ports)
    : dir_(dir) {
    std::filesystem::create_directories(dir_ + "/temp");
    // As root, nginx would run its worker as an unprivileged user that may not
    // enter this directory; the worker stays the test's own user instead.
    const std::string user = ::geteuid() == 0 ? "user root;\n" : "";
    write_file(dir_ + "/nginx.conf",
               "# Written by a deployment test: an nginx of its own, everything in this directory.\n"
               "daemon off;\n"
               "worker_processes 1;\n" + user +
               "pid " + dir_ + "/nginx.pid;\n"
               "error_log " + dir_ + "/error.log info;\n"
               "events { worker_connections 512; }\n"
               "http {\n"
               "    access_log " + dir_ + "/access.log;\n"
               "    client_body_temp_path " + dir_ + "/temp/body;\n"
               "    proxy_temp_path " + dir_ + "/temp/proxy;\n"
               "    fastcgi_temp_path " + dir_ + "/temp/fastcgi;\n"
               "    uwsgi_temp_path " + dir_ + "/temp/uwsgi;\n"
               "    scgi_temp_path " + dir_ + "/temp/scgi;\n" +
               http_block +
               "}\n");
    if (::access(NGINX, X_OK) != 0)
        throw std::runtime_error(std::string(NGINX) + " is missing: scripts/setup.sh installs the Debian package nginx");
    // -e: nginx opens its built-in error log before it reads the configuration.
    child_.emplace(std::vector<std::string>{NGINX, "-p", dir_ + "/", "-e", dir_ + "/error.log", "-c", dir_ + "/nginx.conf"},
                   dir_ + "/stderr.log");

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The child is checked before the ports, so an nginx that rejects its configuration is
    // reported with its logs at once instead of after the 30 s.
    for (;;) {
        if (!child_->running()) {
            std::string log;
            for (const char* name : {"/stderr.log", "/error.log"})
                if (std::filesystem::exists(dir_ + name)) log += read_file(dir_ + name);
            child_.reset();
            throw std::runtime_error("nginx stopped at start-up:\n" + log);
        }
        bool ready = true;
        // After the first port that refuses, the others are not tried until the next round.
        for (const auto port : ports) ready = ready && e2e::connect_error(port) == 0;
        if (ready) return;
        if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("nginx did not start accepting within 30 s");
        std::this_thread::sleep_for(20ms);
    }
}

std::string NginxProcess::error_log() const { return read_file(dir_ + "/error.log"); }

std::string NginxProcess::access_log() const {
    const auto path = dir_ + "/access.log";
    // A log that does not exist yet counts as one without entries.
    return std::filesystem::exists(path) ? read_file(path) : "";
}

}  // namespace deploy
