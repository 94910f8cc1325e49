#include "app/bridge.hpp"

#include "app/certificate_reload.hpp"
#include "app/worker_loop.hpp"
#include "base/accept_pause.hpp"
#include "base/log.hpp"
#include "base/repeated_warning.hpp"
#include "metrics/metrics_server.hpp"
#include "metrics/worker_metrics.hpp"

#include <sched.h>
#include <sys/socket.h>

#include <limits>
#include <optional>

namespace qm {

namespace {

std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

tcp::endpoint to_endpoint(const SocketAddress& address) { return {to_address(address), address.port}; }

// Non-blocking, close-on-exec, address reuse before bind, the largest backlog.
Result<tcp::acceptor> bind_listener(asio::io_context& context, const tcp::endpoint& endpoint) {
    const int family = endpoint.protocol().family();
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return to_error(error_code(errno, boost::system::system_category()));
    tcp::acceptor acceptor(context);
    error_code ec;
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return to_error(ec);
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    // The kernel caps the backlog at its own maximum.
    if (!ec) acceptor.listen(std::numeric_limits<int>::max(), ec);
    if (ec) return to_error(ec);
    return acceptor;
}

// What the accept loop counts itself.
struct AcceptCounters {
    Counter accept_errors;
    Counter refused_by_limit;
};

void summarise_accept_failures(std::uint64_t held_back) {
    QM_WARN("suppressed {} more accept failures", held_back);
}

Awaitable<void> accept_loop(tcp::acceptor& acceptor, SharedState shared, Workers& workers, AcceptCounters& counters,
                            const TlsCertificates* certificates) {
    RepeatedWarning warnings;
    for (;;) {
        tcp::endpoint peer;
        auto [ec, socket] = co_await acceptor.async_accept(workers.next(), peer, use_tuple);
        // Closed by a stop. A connection accepted just before is dropped with
        // the rest of the backlog: the stop no longer counts it.
        if (!acceptor.is_open()) co_return;
        if (ec) {
            counters.accept_errors.add();
            // A client can make accepting fail at will, by taking every descriptor.
            warn_repeated(
                warnings, [failure = ec] { QM_WARN("accept failed: {}", to_error(failure).one_line()); },
                summarise_accept_failures);
            if (AcceptPause::needed_after(ec)) co_await shared.accept_pause->wait();
            continue;
        }
        summarise_when_due(warnings, summarise_accept_failures);
        if (shared.limit && !shared.limit->try_take()) {
            counters.refused_by_limit.add();
            QM_INFO("[{}] connection ended: too many connections (limit {})", endpoint_text(peer),
                    shared.limit->limit());
            continue;
        }
        // A game server's burst of datagrams must not wait for the client's
        // delayed ACK behind Nagle's algorithm.
        error_code nodelay_ec;
        socket.set_option(tcp::no_delay(true), nodelay_ec);
        // The certificate of the moment: a reload runs on this thread too.
        if (certificates) shared.tls = certificates->current();
        spawn_connection(std::move(socket), peer, shared);
    }
}

}  // namespace

Workers::Workers() {
    const std::size_t count = available_processors();
    for (std::size_t i = 0; i < count; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
    }
    for (auto& context : contexts_)
        threads_.emplace_back([this, ctx = context.get()] {
            Go go;
            {
                std::unique_lock lock(starting_);
                started_.wait(lock, [this] { return go_.has_value(); });
                go = *go_;
            }
            if (go.run) run_worker(*ctx, go.busy_poll);
        });
}

void Workers::start(std::chrono::microseconds busy_poll) {
    {
        std::lock_guard lock(starting_);
        go_ = Go{true, busy_poll};
    }
    started_.notify_all();
}

Workers::~Workers() {
    {
        std::lock_guard lock(starting_);
        if (!go_) go_ = Go{};
    }
    started_.notify_all();
    for (auto& context : contexts_) context->stop();
    for (auto& thread : threads_) thread.join();
}

void Workers::add_counters(MetricsSnapshot& snapshot) {
    for (auto& context : contexts_) snapshot.add(worker_metrics(*context));
}

asio::io_context& Workers::next() {
    asio::io_context& context = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    return context;
}

Result<Stopped> run(Config config, Workers& workers, HostLookups& lookups) {
    std::optional<TlsCertificates> certificates;
    if (config.tls) {
        auto loaded = TlsCertificates::load(*config.tls);
        if (!loaded) return std::move(loaded).error();
        certificates.emplace(std::move(*loaded));
    }
    asio::io_context accept_context(1);
    auto listener = bind_listener(accept_context, to_endpoint(config.listen));
    if (!listener) return std::move(listener).error().context("bind " + config.listen.to_string());
    // Bound before the listening line, so that a bridge that says it listens
    // does not then exit for want of its metrics port.
    std::optional<tcp::acceptor> metrics_listener;
    if (config.metrics_listen) {
        auto bound = bind_listener(accept_context, to_endpoint(*config.metrics_listen));
        if (!bound) return std::move(bound).error().context("bind metrics " + config.metrics_listen->to_string());
        metrics_listener.emplace(std::move(*bound));
    }
    // Before the listening line: once that is out, a signal stops gracefully.
    GracefulStop stop(accept_context, workers, config.shutdown_grace, [&listener] {
        error_code ignored;
        listener->close(ignored);
    });

    CertificateReload reload(accept_context, certificates ? &*certificates : nullptr);

    // The address is only read when the line can be shown.
    if (log::max_level() >= log::Level::info) {
        error_code ec;
        const auto local = listener->local_endpoint(ec);
        if (ec) return to_error(ec);
        QM_INFO("listening on {}://{}  (per-connection routing; default world-port offset = {:+})",
                certificates ? "wss" : "ws", endpoint_text(local), config.connection.default_world_port_offset);
    }

    AcceptCounters accept_counters;
    // Shared with every connection: a connection's reader gives its room back
    // when it goes, which may be after this function has returned.
    auto input_budget = std::make_shared<ws::InputBudget>(config.max_buffered_input);
    if (metrics_listener) {
        if (log::max_level() >= log::Level::info) {
            error_code ec;
            const auto local = metrics_listener->local_endpoint(ec);
            if (ec) return to_error(ec);
            QM_INFO("serving metrics on http://{}/metrics", endpoint_text(local));
        }
        auto snapshot = [&workers, &accept_counters, input_budget] {
            MetricsSnapshot snapshot;
            workers.add_counters(snapshot);
            snapshot.accept_errors = accept_counters.accept_errors.get();
            snapshot.refused_by_limit = accept_counters.refused_by_limit.get();
            snapshot.buffered_input_bytes = input_budget->used();
            snapshot.budget_refusals = input_budget->refusals();
            snapshot.process = read_process_stats();
            return snapshot;
        };
        asio::co_spawn(accept_context, serve_metrics(std::move(*metrics_listener), snapshot), asio::detached);
    }

    auto policy = std::make_shared<const ConnectionPolicy>(std::move(config.connection));
    SharedState shared{std::move(policy), Resolver{&lookups}, std::move(input_budget)};
    shared.accept_pause = std::make_shared<AcceptPause>();
    if (config.max_connections != 0) shared.limit = std::make_shared<ConnectionLimit>(config.max_connections);
    if (config.max_connections_per_ip != 0)
        shared.per_address = std::make_shared<PerAddressLimit>(config.max_connections_per_ip);
    asio::co_spawn(accept_context,
                   accept_loop(*listener, std::move(shared), workers, accept_counters,
                               certificates ? &*certificates : nullptr),
                   asio::detached);
    accept_context.run();
    return stop.outcome();
}

}  // namespace qm
