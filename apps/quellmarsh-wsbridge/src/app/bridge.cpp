#include "app/bridge.hpp"

#include "app/accept_loop.hpp"
#include "app/certificate_reload.hpp"
#include "app/descriptor_needs.hpp"
#include "app/listeners.hpp"
#include "app/service_notify.hpp"
#include "app/webtransport_certificates.hpp"
#include "app/webtransport_endpoints.hpp"
#include "base/log.hpp"
#include "base/spare_descriptor.hpp"
#include "metrics/metrics_server.hpp"
#include "metrics/process_stats.hpp"

#include <new>
#include <optional>
#include <system_error>

namespace qm {

namespace {

tcp::endpoint to_endpoint(const SocketAddress& address) { return {to_address(address), address.port}; }

// An exception from start-up's calls, as the error it reports.
template <class Build>
Result<void> caught(Build build, std::size_t workers) {
    try {
        build();
        return {};
    } catch (const boost::system::system_error& e) {
        return startup_error(e.code(), workers);
    } catch (const std::system_error& e) {
        return startup_error(e.code(), workers);
    } catch (const std::bad_alloc&) {
        return Error("out of memory");
    }
}

}  // namespace

Result<std::unique_ptr<Workers>> Workers::create(std::size_t count) {
    std::unique_ptr<Workers> workers(new Workers);
    for (std::size_t i = 0; i < count; ++i) {
        const auto which = fmt::format("worker {} of {}", i + 1, count);
        std::unique_ptr<Worker> worker;
        auto made = caught([&] { worker = std::make_unique<Worker>(workers->trim_); }, count);
        if (!made) return std::move(made).error().context("the event loop of " + which);
        if (auto started = caught([&] { workers->add(std::move(worker)); }, count); !started)
            return std::move(started).error().context("the thread of " + which);
    }
    return workers;
}

void Workers::add(std::unique_ptr<Worker> worker) {
    workers_.reserve(workers_.size() + 1);
    guards_.reserve(workers_.size() + 1);
    views_.reserve(workers_.size() + 1);
    threads_.reserve(workers_.size() + 1);
    Worker* running = worker.get();
    threads_.emplace_back([this, running] {
        Go go;
        {
            std::unique_lock lock(starting_);
            started_.wait(lock, [this] { return go_.has_value(); });
            go = *go_;
        }
        if (go.run) running->run(go.busy_poll);
    });
    // Nothing below can fail: a started thread always has its worker.
    guards_.push_back(asio::make_work_guard(running->context()));
    views_.push_back(&running->context());
    workers_.push_back(std::move(worker));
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
    for (auto& worker : workers_) worker->context().stop();
    for (auto& thread : threads_) thread.join();
}

void Workers::add_counters(MetricsSnapshot& snapshot) {
    for (auto& worker : workers_) snapshot.add(worker->data().metrics);
}

Result<Runtime> Runtime::build(std::size_t workers) {
    Runtime runtime;
    auto made = Workers::create(workers);
    if (!made) return std::move(made).error();
    runtime.workers = std::move(*made);
    auto main = caught(
        [&] {
            runtime.main = std::make_unique<asio::io_context>(1);
            // The context keeps what its first signal set makes: its reactor
            // and the process's signal pipe.
            asio::signal_set first(*runtime.main);
        },
        workers);
    if (!main) return std::move(main).error().context("the main thread's event loop");
    return runtime;
}

Result<Stopped> run(Config config, Runtime& runtime, const Resolver& resolver) {
    Workers& workers = *runtime.workers;
    std::unique_ptr<TlsCertificates> certificates;
    if (config.tls) {
        auto loaded = TlsCertificates::load(*config.tls);
        if (!loaded) return std::move(loaded).error();
        certificates = std::move(*loaded);
    }
    // The main thread's: signals, reloads and metrics. Connections are
    // accepted and served on the workers.
    asio::io_context& main_context = *runtime.main;
    // What every worker's QUIC endpoint gives its new connections; null
    // when WebTransport is off.
    auto made_webtransport_certificates = WebTransportCertificates::for_config(config, main_context);
    if (!made_webtransport_certificates) return std::move(made_webtransport_certificates).error();
    const std::unique_ptr<WebTransportCertificates> webtransport_certificates =
        std::move(*made_webtransport_certificates);
    auto listeners = bind_worker_listeners(workers.all(), to_endpoint(config.listen));
    if (!listeners) return std::move(listeners).error().context("bind " + config.listen.to_string());
    const bool webtransport = config.webtransport_listen.has_value();
    if (webtransport)
        if (auto opened = open_webtransport(workers, *config.webtransport_listen, config.connection,
                                            webtransport_certificates->credentials());
            !opened)
            return std::move(opened).error().context("bind webtransport " + config.webtransport_listen->to_string());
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
        return fmt::format("{} open connection{}, {} relaying", counted.connections_open,
                           counted.connections_open == 1 ? "" : "s", counted.connections_relaying);
    });
    // Touched on the main thread only: by the stop, and by /readyz.
    bool taking_connections = true;
    GracefulStop stop(main_context, workers,
                      {.drain_delay = config.drain_delay,
                       .close_spread = config.close_spread,
                       .grace = config.shutdown_grace},
                      {.stopping =
                           [&service, &taking_connections] {
                               taking_connections = false;
                               service.stopping();
                           },
                       .stop_accepting =
                           [listeners = *listeners, &workers, webtransport,
                            last_close = config.close_spread + config.shutdown_grace] {
                               for (const auto& listener : listeners)
                                   asio::post(listener->get_executor(), [listener] {
                                       error_code ignored;
                                       listener->close(ignored);
                                   });
                               // Its sessions are closed by the stop, within the same grace.
                               if (webtransport)
                                   stop_webtransport(workers, std::chrono::steady_clock::now() + last_close);
                           }});

    CertificateReload reload(main_context, certificates.get(), webtransport_certificates.get());

    if (const auto limit = soft_open_file_limit())
        if (auto short_of = descriptor_shortfall(*limit, config.max_connections, workers.all().size()))
            QM_WARN("{}", *short_of);
    // The address is only read when the line can be shown.
    if (log::max_level() >= log::Level::info) {
        error_code ec;
        const auto local = listeners->front()->local_endpoint(ec);
        if (ec) return to_error(ec);
        QM_INFO("listening on {}://{}  (per-connection routing; default world-port offset = {:+})",
                certificates ? "wss" : "ws", endpoint_text(local), config.connection.default_world_port_offset);
        if (webtransport)
            QM_INFO("serving webtransport on https://{}/", workers.worker(0).endpoint()->local_address().to_string());
    }

    // Shared with every connection: a connection's reader gives its room back
    // when it goes, which may be after this function has returned.
    auto input_budget = std::make_shared<ws::InputBudget>(config.max_buffered_input);
    auto resumable = config.connection.resume_window.count() != 0 ? std::make_shared<SessionRegistry>()
                                                                   : std::shared_ptr<SessionRegistry>();
    if (metrics_listener) {
        // Held before the line that announces the listener, as everything a
        // scrape needs while descriptors run out.
        auto spare = std::make_shared<SpareDescriptor>();
        auto process = std::make_shared<ProcessStatsReader>();
        if (log::max_level() >= log::Level::info) {
            error_code ec;
            const auto local = metrics_listener->local_endpoint(ec);
            if (ec) return to_error(ec);
            QM_INFO("serving metrics on http://{}/metrics", endpoint_text(local));
        }
        Features features;
        if (config.connection.resume_window.count() != 0) features = features.with(Feature::resume);
        if (webtransport) features = features.with(Feature::webtransport);
        if (config.connection.datagram_quota.any()) features = features.with(Feature::datagram_quota);
        auto snapshot = [&workers, input_budget, process, features, resumable] {
            MetricsSnapshot snapshot;
            snapshot.features = features;
            workers.add_counters(snapshot);
            if (resumable) snapshot.sessions_detached = resumable->detached();
            snapshot.buffered_input_bytes = input_budget->used();
            snapshot.budget_refusals = input_budget->refusals();
            snapshot.process = process->read();
            return snapshot;
        };
        ProbeSources probes{workers.all(), [&taking_connections] { return taking_connections; }};
        CertificateHashesSource hashes;
        if (webtransport_certificates)
            hashes = [certificates = webtransport_certificates.get()] { return certificates->hashes_json(); };
        asio::co_spawn(main_context,
                       serve_metrics(std::move(*metrics_listener), snapshot, std::move(probes), std::move(spare),
                                     std::move(hashes)),
                       asio::detached);
    }

    auto policy = std::make_shared<const ConnectionPolicy>(std::move(config.connection));
    SharedState shared{std::move(policy), resolver, std::move(input_budget)};
    if (config.max_connections != 0) shared.limit = std::make_shared<ConnectionLimit>(config.max_connections);
    if (config.max_connections_per_ip != 0)
        shared.per_address = std::make_shared<PerAddressLimit>(config.max_connections_per_ip);
    shared.resumable = std::move(resumable);
    AcceptShared accepting{certificates.get(), {}};
    // Listener i is bound on worker i.
    for (std::size_t i = 0; i < listeners->size(); ++i) {
        LoopData& loop = workers.loop(i);
        // Given before the worker's accept loop starts, which the spawn orders.
        loop.shared = shared;
        const auto& listener = (*listeners)[i];
        asio::co_spawn(listener->get_executor(), accept_connections(listener, loop, accepting), asio::detached);
    }
    // After each worker's shared state, as its start is posted behind it.
    if (webtransport) start_webtransport(workers);
    // Every listener is bound and each worker accepts: the service manager may
    // now start what depends on the bridge.
    service.ready();
    main_context.run();
    return stop.outcome();
}

}  // namespace qm
