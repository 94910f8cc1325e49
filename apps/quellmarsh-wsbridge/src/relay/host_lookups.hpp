#pragma once

#include "base/net.hpp"
#include "relay/system_lookup.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qm {

// One lookup's answer, the same for every connection that waited for it.
using SharedAnswer = std::shared_ptr<const LookupResult>;

// How many lookup threads, and for how long.
struct HostLookupLimits {
    // Threads at most, so distinct names looked up at once; beyond it a
    // name waits for a thread to come free. A thread blocked in a lookup
    // costs about 20 KiB resident (128 of them behind a dead name server
    // added 2.5 MiB of VmRSS) besides the address space of its stack, so
    // the cap holds a flood of dead names to a few MiB, while 128 distinct
    // names in flight at once are far beyond what clients name in earnest:
    // all the waiters of a name share its thread.
    std::size_t max_threads = 128;
    // How long a thread stays for more work after its last lookup.
    std::chrono::milliseconds idle_exit = std::chrono::seconds(10);
};

// Host lookups on threads of their own: getaddrinfo blocks, and behind a
// name server that never answers it holds its thread until the resolver
// gives up, tens of seconds later. So that no name waits for another, each
// name being looked up has a thread to itself, started when needed, and a
// thread left idle goes after a while, so an idle bridge holds none.
//
// A name already being looked up is joined rather than looked up again: its
// waiters all get the one answer. The key is the name as the client wrote
// it; the port is numeric and only fills the port field of each address,
// so it changes none of them. There is no cache: a name asked for after its
// lookup has returned is looked up anew.
//
// Thread-safe. Nothing here joins a thread: one blocked in a lookup at
// process exit is left to the exit.
class HostLookups {
public:
    using Limits = HostLookupLimits;
    using Deliver = std::function<void(SharedAnswer)>;
    class Waiter;

    explicit HostLookups(HostLookup lookup = system_lookup, Limits limits = {});
    // Returns at once: idle threads go, a thread blocked in a lookup goes
    // when it returns, and a name still waiting for a thread fails.
    ~HostLookups();
    HostLookups(const HostLookups&) = delete;
    HostLookups& operator=(const HostLookups&) = delete;

    // Starts or joins the lookup of `host`: `deliver` runs on `executor` with
    // its answer, unless the waiter has left by then. `port` is passed to the
    // lookup when this call starts it. The executor's context must outlive
    // the waiter.
    [[nodiscard]] Waiter wait_for(const std::string& host, const std::string& port, const Executor& executor,
                                  Deliver deliver);

    // Threads started and not yet gone, busy or idle.
    std::size_t threads() const;

private:
    struct State;
    struct Flight;
    struct Registration;
    std::shared_ptr<State> state_;
};

// A place among the waiters for one name's answer; leaving it on
// destruction.
class HostLookups::Waiter {
public:
    Waiter() = default;
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&& other) noexcept;
    ~Waiter() { leave(); }

    // On the waiter's executor: the answer is no longer wanted, and its
    // `deliver` will not run. The lookup goes on for the other waiters; one
    // that nobody waits for any more before a thread takes it never starts.
    void leave();

private:
    friend class HostLookups;
    Waiter(std::shared_ptr<State> state, std::shared_ptr<Flight> flight, std::shared_ptr<Registration> registration);

    std::shared_ptr<State> state_;
    std::shared_ptr<Flight> flight_;
    std::shared_ptr<Registration> registration_;
};

}  // namespace qm
