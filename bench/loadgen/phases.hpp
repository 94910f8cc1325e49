// The phases of a run, each printing its rows, and what they share: the
// targets, taking them in turns, and the idle connections' figures.
#pragma once

#include "client.hpp"
#include "echo_server.hpp"
#include "options.hpp"
#include "proc_readings.hpp"
#include "statistics.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace loadgen {

// The bridges under test, in the order of the table's columns.
struct Target {
    std::string name;
    Processes processes;
    std::unique_ptr<Client> client;
    std::vector<std::uint32_t> ids;  // the traffic connections
};

// Each figure is measured in rounds that take the targets in turns, the
// first one changing each round, so that the machine's changing load falls
// on all of them alike.
template <class F>
void in_turns(std::size_t n, int rounds, F measure) {
    for (int r = 0; r < rounds; ++r)
        for (std::size_t k = 0; k < n; ++k) measure((k + static_cast<std::size_t>(r)) % n);
}

// The state after `requested` connections: every figure counts all of them.
struct IdleStep {
    std::size_t requested = 0, opened = 0, failed = 0, echoed = 0;
    Window opening;  // the handshakes only, not the round trips
    double rss_per_conn = NAN, fds_per_conn = NAN;
    double front_rss_per_conn = NAN;  // the front's part of rss_per_conn
};

// Waits (a bounded while) until the target holds no more descriptors than
// `at_rest`: the closes of the connections just dropped are done.
void settle(const Target& t, long at_rest);

std::vector<IdleStep> idle_steps(const std::vector<std::size_t>& counts, std::size_t window, Target& t);

void memory_phase(const Options& o, std::vector<Target>& targets);

void spike_phase(const Options& o, std::vector<Target>& targets);

// How much of a 1x1 round trip is the cost of waking a thread on another
// core: the floor with the echo beside the client instead of beside the bridge.
void same_core_floor(const Options& o, Client& client, EchoServer& echo);
void one_by_one_phase(const Options& o, std::vector<Target>& targets);
void many_phase(const Options& o, std::vector<Target>& targets);
void burst_phase(const Options& o, std::vector<Target>& targets);

// The bridge serving wss (A) against nginx terminating TLS in front of a
// plain bridge (B), with the same certificate and the same load, all pinned
// to the bridge's core; another plain bridge reached over ws is the reference.
void tls_phase(const Options& o, EchoServer& echo, std::size_t fd_limit);

// The client alone of one count of bench/counted.sh.
int sequential_run(const Options& o);
int round_trip_run(const Options& o);

}  // namespace loadgen
