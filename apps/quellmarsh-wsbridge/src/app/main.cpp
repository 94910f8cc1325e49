#include "app/bridge.hpp"
#include "app/config.hpp"
#include "app/processor_count.hpp"
#include "base/log.hpp"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// Each connection holds two descriptors; the soft default of 1024 would cap
// the bridge at a few hundred clients.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

bool stream_color(int fd) {
    const qm::log::EnvLookup env = [](const char* name) { return std::getenv(name); };
    return qm::log::auto_color(env, ::isatty(fd) == 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Messages gathered across reads can reach many MiB. A fixed threshold
    // maps each such buffer on its own and unmaps it when it is freed, so
    // resident memory follows the input budget, not the allocator's high-water mark.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    raise_descriptor_limit();
    qm::log::init_from_env();

    std::vector<std::string_view> args(argv, argv + argc);
    // A command-line error is a record like any other: in JSON, never coloured.
    const bool stderr_color = qm::log::format() == qm::log::Format::text && stream_color(STDERR_FILENO);
    auto parsed = qm::parse_command_line(args, stream_color(STDOUT_FILENO), stderr_color);
    if (auto* exit = std::get_if<qm::CliExit>(&parsed)) {
        write_all(STDOUT_FILENO, exit->out);
        if (!exit->err.empty()) qm::log::write_unformatted(qm::log::Level::error, exit->err);
        return exit->status;
    }

    auto config = qm::Config::from_cli(std::get<qm::Cli>(std::move(parsed)));
    if (!config) {
        qm::log::write_unformatted(qm::log::Level::error, config.error().report());
        return 1;
    }
    // Made before the runtime, so that they go after it: by then every
    // worker's thread has been joined and nothing of theirs waits for an
    // answer. Their threads are started as names come, and never joined: one
    // may be blocked in a lookup when the process exits, which it does not
    // hold up, and it holds only what it shares with its HostLookups.
    qm::HostLookups lookups;
    // Names the hosts file lists: few, so few threads, and answered from the
    // file at once unless the system asks a name server first.
    qm::HostLookups listed_lookups(qm::system_lookup, {.max_threads = 8});
    qm::HostsFileNames hosts_file;
    auto runtime = qm::Runtime::build(config->workers != 0 ? config->workers : qm::available_processors());
    if (!runtime) {
        qm::log::write_unformatted(qm::log::Level::error,
                                   "Failed building the Runtime: " + runtime.error().one_line() + "\n");
        return 101;
    }
    runtime->workers->start(config->busy_poll);
    auto stopped = qm::run(std::move(*config), *runtime, qm::Resolver{&lookups, &hosts_file, &listed_lookups});
    if (!stopped) {
        qm::log::write_unformatted(qm::log::Level::error, stopped.error().report());
        return 1;
    }
    // Every connection has ended, those cut off too (their waits for a
    // lookup were abandoned): the workers are stopped and joined on the way out.
    return 0;
}
