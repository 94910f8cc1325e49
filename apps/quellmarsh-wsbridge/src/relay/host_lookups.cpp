#include "relay/host_lookups.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qm {

struct HostLookups::Registration {
    Executor executor;
    Deliver deliver;
    bool left = false;  // on the executor's thread only
};

// One name's lookup, from its first waiter until its answer is out.
struct HostLookups::Flight {
    Flight(std::string h, std::string p) : host(std::move(h)), port(std::move(p)) {}
    const std::string host, port;
    // The rest is guarded by the state's mutex.
    std::vector<std::shared_ptr<Registration>> waiters;
    bool started = false;  // a thread has taken it
    bool dropped = false;  // every waiter left before a thread took it
};

// Shared with the threads, which may outlive the HostLookups.
struct HostLookups::State {
    State(HostLookup l, Limits m) : lookup(std::move(l)), limits(m) {}

    // A thread waiting for work; a flight handed to it lands in `job`.
    struct IdleThread {
        std::condition_variable wake;
        std::shared_ptr<Flight> job;
    };

    // Hands a new flight to an idle thread, else to a new one, else (at the
    // cap, or when no thread can be started) to the backlog.
    void start(const std::shared_ptr<State>& self, const std::shared_ptr<Flight>& flight);
    // A thread's life: `job`, then whatever comes until it has been idle too long.
    static void serve(std::shared_ptr<State> self, std::shared_ptr<Flight> job);
    // The next flight for a thread that has finished one; none once it has
    // been idle for `limits.idle_exit`.
    std::shared_ptr<Flight> next_job(std::unique_lock<std::mutex>& lock);
    // Ends the flight's time among the flights and posts `answer` to every waiter.
    void answer(Flight& flight, const SharedAnswer& answer);

    const HostLookup lookup;
    const Limits limits;

    mutable std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights;  // by name, until answered
    std::deque<std::shared_ptr<Flight>> backlog;
    std::vector<IdleThread*> idle;  // the latest idle first to work again, so that the others can go
    std::size_t threads = 0;
    bool closed = false;
};

namespace {

LookupResult run_lookup(const HostLookup& lookup, const std::string& host, const std::string& port) {
    // One that throws (a failed allocation) must not end the process.
    try {
        return lookup(host, port);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

}  // namespace

void HostLookups::State::start(const std::shared_ptr<State>& self, const std::shared_ptr<Flight>& flight) {
    if (!idle.empty()) {
        IdleThread* thread = idle.back();
        idle.pop_back();
        thread->job = flight;
        thread->wake.notify_one();
        return;
    }
    if (threads < limits.max_threads) {
        try {
            std::thread(&State::serve, self, flight).detach();
            ++threads;
            return;
        } catch (const std::system_error& e) {
            // With a thread running, the flight waits for it; with none, it would wait for ever.
            if (threads == 0) {
                answer(*flight, std::make_shared<const LookupResult>(
                                    Error::from(e.code()).context("start a lookup thread")));
                return;
            }
        }
    }
    backlog.push_back(flight);
}

void HostLookups::State::serve(std::shared_ptr<State> self, std::shared_ptr<Flight> job) {
    std::unique_lock lock(self->mutex);
    while (job) {
        if (!job->dropped) {
            job->started = true;
            lock.unlock();
            const auto answer = std::make_shared<const LookupResult>(run_lookup(self->lookup, job->host, job->port));
            lock.lock();
            self->answer(*job, answer);
        }
        job = self->next_job(lock);
    }
    --self->threads;
}

std::shared_ptr<HostLookups::Flight> HostLookups::State::next_job(std::unique_lock<std::mutex>& lock) {
    while (!backlog.empty()) {
        auto flight = std::move(backlog.front());
        backlog.pop_front();
        if (!flight->dropped) return flight;
    }
    if (closed) return nullptr;
    IdleThread me;
    idle.push_back(&me);
    me.wake.wait_for(lock, limits.idle_exit, [&] { return me.job || closed; });
    if (!me.job) std::erase(idle, &me);
    return std::move(me.job);
}

void HostLookups::State::answer(Flight& flight, const SharedAnswer& answer) {
    if (const auto found = flights.find(flight.host); found != flights.end() && found->second.get() == &flight)
        flights.erase(found);
    // Posted under the lock: a waiter leaves under it too, and its executor's
    // context lives at least as long as the waiter.
    for (auto& waiter : flight.waiters)
        asio::post(waiter->executor, [waiter, answer] {
            if (!waiter->left) waiter->deliver(answer);
        });
    flight.waiters.clear();
}

HostLookups::HostLookups(HostLookup lookup, Limits limits)
    : state_(std::make_shared<State>(std::move(lookup), limits)) {}

HostLookups::~HostLookups() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (auto* thread : state_->idle) thread->wake.notify_one();
    const auto stopped = std::make_shared<const LookupResult>(Error("host lookups stopped"));
    for (auto& flight : state_->backlog)
        if (!flight->dropped) state_->answer(*flight, stopped);
    state_->backlog.clear();
}

std::size_t HostLookups::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

HostLookups::Waiter HostLookups::wait_for(const std::string& host, const std::string& port, const Executor& executor,
                                          Deliver deliver) {
    auto registration = std::make_shared<Registration>(Registration{executor, std::move(deliver)});
    std::lock_guard lock(state_->mutex);
    auto [found, fresh] = state_->flights.try_emplace(host);
    if (fresh) found->second = std::make_shared<Flight>(host, port);
    auto flight = found->second;
    flight->waiters.push_back(registration);
    if (fresh) state_->start(state_, flight);
    return Waiter(state_, std::move(flight), std::move(registration));
}

HostLookups::Waiter::Waiter(std::shared_ptr<State> state, std::shared_ptr<Flight> flight,
                            std::shared_ptr<Registration> registration)
    : state_(std::move(state)), flight_(std::move(flight)), registration_(std::move(registration)) {}

HostLookups::Waiter& HostLookups::Waiter::operator=(Waiter&& other) noexcept {
    if (this != &other) {
        leave();
        state_ = std::move(other.state_);
        flight_ = std::move(other.flight_);
        registration_ = std::move(other.registration_);
    }
    return *this;
}

void HostLookups::Waiter::leave() {
    if (!registration_) return;
    registration_->left = true;
    {
        std::lock_guard lock(state_->mutex);
        std::erase(flight_->waiters, registration_);
        if (flight_->waiters.empty() && !flight_->started && !flight_->dropped) {
            flight_->dropped = true;
            if (const auto found = state_->flights.find(flight_->host);
                found != state_->flights.end() && found->second == flight_)
                state_->flights.erase(found);
        }
    }
    registration_.reset();
    flight_.reset();
    state_.reset();
}

}  // namespace qm
