#include "app/bridge.hpp"

#include "app/accept_loop.hpp"
#include "app/certificate_reload.hpp"
#include "app/listeners.hpp"
#include "app/service_notify.hpp"
#include "app/worker_loop.hpp"
#include "base/log.hpp"
#include "metrics/metrics_server.hpp"
#include "metrics/process_stats.hpp"
#include "metrics/worker_metrics.hpp"

#include <sched.h>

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

}  // namespace

Workers::Workers() {
    const std::size_t count = available_processors();
    for (std::size_t i = 0; i < count; ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        guards_.push_back(asio::make_work_guard(*contexts_.back()));
        views_.push_back(contexts_.back().get());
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

Result<Stopped> run(Config config, Workers& workers, const Resolver& resolver) {
    std::unique_ptr<TlsCertificates> certificates;
    if (config.tls) {
        auto loaded = TlsCertificates::load(*config.tls);
        if (!loaded) return std::move(loaded).error();
        certificates = std::move(*loaded);
    }
    // The main thread's: signals, reloads and metrics. Connections are
    // accepted and served on the workers.
    asio::io_context main_context(1);
    auto listeners = bind_worker_listeners(workers.all(), to_endpoint(config.listen));
    if (!listeners) return std::move(listeners).error().context("bind " + config.listen.to_string());
    // Bound before the listening line, so that a bridge that says it listens
    // does not then exit for want of its metrics port.
    std::optional<tcp::acceptor> metrics_listener;
    if (config.metrics_listen) {
        auto bound = bind_listener(main_context, to_endpoint(*config.metrics_listen));
        if (!bound) return std::move(bound).error().context("bind metrics " + config.metrics_listen->to_string());
        metrics_listener.emplace(std::move(*bound));
    }
    // Before the listening line: once that is out, a signal stops gracefully.
    // Each listener is closed on its own worker, ahead of anything the stop
    // asks of that worker next.
    ServiceNotify service(main_context, [&workers] {
        MetricsSnapshot counted;
        workers.add_counters(counted);
        return fmt::format("{} open connections, {} relaying", counted.connections_open,
                           counted.connections_relaying);
    });
    GracefulStop stop(main_context, workers, config.shutdown_grace, [&service, listeners = *listeners] {
        service.stopping();
        for (const auto& listener : listeners)
            asio::post(listener->get_executor(), [listener] {
                error_code ignored;
                listener->close(ignored);
            });
    });

    CertificateReload reload(main_context, certificates.get());

    // The address is only read when the line can be shown.
    if (log::max_level() >= log::Level::info) {
        error_code ec;
        const auto local = listeners->front()->local_endpoint(ec);
        if (ec) return to_error(ec);
        QM_INFO("listening on {}://{}  (per-connection routing; default world-port offset = {:+})",
                certificates ? "wss" : "ws", endpoint_text(local), config.connection.default_world_port_offset);
    }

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
        auto process = std::make_shared<ProcessStatsReader>();
        auto snapshot = [&workers, input_budget, process] {
            MetricsSnapshot snapshot;
            workers.add_counters(snapshot);
            snapshot.buffered_input_bytes = input_budget->used();
            snapshot.budget_refusals = input_budget->refusals();
            snapshot.process = process->read();
            return snapshot;
        };
        asio::co_spawn(main_context, serve_metrics(std::move(*metrics_listener), snapshot), asio::detached);
    }

    auto policy = std::make_shared<const ConnectionPolicy>(std::move(config.connection));
    SharedState shared{std::move(policy), resolver, std::move(input_budget)};
    if (config.max_connections != 0) shared.limit = std::make_shared<ConnectionLimit>(config.max_connections);
    if (config.max_connections_per_ip != 0)
        shared.per_address = std::make_shared<PerAddressLimit>(config.max_connections_per_ip);
    AcceptShared accepting{certificates.get(), {}};
    for (auto& listener : *listeners) {
        // A worker out of descriptors waits for one of its own connections to end.
        shared.accept_pause = std::make_shared<AcceptPause>();
        asio::co_spawn(listener->get_executor(), accept_connections(listener, shared, accepting), asio::detached);
    }
    // Every listener is bound and each worker accepts: the service manager may
    // now start what depends on the bridge.
    service.ready();
    main_context.run();
    return stop.outcome();
}

}  // namespace qm
