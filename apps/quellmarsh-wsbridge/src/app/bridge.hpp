#pragma once

#include "app/config.hpp"
#include "metrics/exposition.hpp"
#include "app/graceful_stop.hpp"
#include "app/memory/allocator_trim.hpp"
#include "app/worker_loop.hpp"
#include "relay/connection.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace qm {

// One single-threaded io_context per worker thread: a connection lives on one
// thread for its whole life and needs neither strand nor lock.
class Workers {
public:
    // `count` workers, each with its event loop's descriptors and its thread,
    // or the error of the first that could not be had: a descriptor, a thread,
    // memory. The threads wait for start().
    static Result<std::unique_ptr<Workers>> create(std::size_t count);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Lets the workers run, once the command line has said how they wait.
    void start(std::chrono::microseconds busy_poll);

    std::span<asio::io_context* const> all() const { return views_; }
    std::size_t size() const { return workers_.size(); }
    // Every worker's connection counters, summed into `snapshot`.
    void add_counters(MetricsSnapshot& snapshot);
    asio::io_context& at(std::size_t index) { return workers_.at(index)->context(); }
    // What the worker keeps for its connections, touched on its thread.
    LoopData& loop(std::size_t index) { return workers_.at(index)->data(); }
    Worker& worker(std::size_t index) { return *workers_.at(index); }

private:
    Workers() = default;
    // Starts the thread of a worker, which it then keeps. Throws what
    // std::thread and the allocator throw; create() makes them errors.
    void add(std::unique_ptr<Worker> worker);

    // The process's one: each worker's memory return asks it.
    FreeMemoryTrim trim_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
    std::vector<asio::io_context*> views_;
    std::vector<std::thread> threads_;
    // What the threads wait for before they run: start(), or the end of a
    // process that never started them.
    struct Go {
        bool run = false;
        std::chrono::microseconds busy_poll{0};
    };
    std::mutex starting_;
    std::condition_variable started_;
    std::optional<Go> go_;
};

// The workers and the main thread's event loop (signals, reloads, metrics),
// with every descriptor they hold from the start.
struct Runtime {
    std::unique_ptr<Workers> workers;
    std::unique_ptr<asio::io_context> main;

    static Result<Runtime> build(std::size_t workers);
};

// Binds a listener on every worker, announces them and accepts until
// SIGTERM or SIGINT, then stops gracefully. Returns how the stop ended, or the error of a start-up step.
Result<Stopped> run(Config config, Runtime& runtime, const Resolver& resolver);

}  // namespace qm
