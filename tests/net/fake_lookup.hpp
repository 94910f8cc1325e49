// A host lookup of the tests' own, so that no name leaves the machine: each
// name has the answer set for it, and a held name's lookup does not return
// until the test releases it. It counts the lookups of each name.
#pragma once

#include "relay/system_lookup.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace qm {

class FakeLookup {
public:
    explicit FakeLookup(LookupResult answer = std::vector{asio::ip::make_address("192.0.2.1")})
        : state_(std::make_shared<State>(std::move(answer))) {}
    // Lookups still held return, so that no thread waits for ever.
    ~FakeLookup() { release(); }
    FakeLookup(const FakeLookup&) = delete;
    FakeLookup& operator=(const FakeLookup&) = delete;

    // Shares the state: a lookup thread may outlive this object.
    HostLookup function() const {
        return [state = state_](const std::string& host, const std::string& port) {
            std::unique_lock lock(state->mutex);
            ++state->calls[host];
            state->last_port = port;
            ++state->running;
            state->changed.notify_all();
            if (state->held.count(host) != 0)
                state->changed.wait(lock, [&] { return state->released; });
            --state->running;
            state->changed.notify_all();
            const auto found = state->answers.find(host);
            return found != state->answers.end() ? found->second : state->answer;
        };
    }

    void answer(const std::string& host, LookupResult result) {
        std::lock_guard lock(state_->mutex);
        state_->answers.insert_or_assign(host, std::move(result));
    }
    // Its lookups wait for release().
    void hold(const std::string& host) {
        std::lock_guard lock(state_->mutex);
        state_->held.insert(host);
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

    int calls(const std::string& host) const {
        std::lock_guard lock(state_->mutex);
        const auto found = state_->calls.find(host);
        return found == state_->calls.end() ? 0 : found->second;
    }
    std::string last_port() const {
        std::lock_guard lock(state_->mutex);
        return state_->last_port;
    }
    // Waits until `n` lookups run at once (held ones among them); false after `timeout`.
    bool wait_running(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, timeout, [&] { return state_->running >= n; });
    }

private:
    struct State {
        explicit State(LookupResult a) : answer(std::move(a)) {}
        std::mutex mutex;
        std::condition_variable changed;
        LookupResult answer;
        std::map<std::string, LookupResult> answers;
        std::set<std::string> held;
        bool released = false;
        std::map<std::string, int> calls;
        std::string last_port;
        int running = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace qm
