#include "bridge_process.hpp"
#include "netns.hpp"
#include "scenarios.hpp"
#include "ws_client.hpp"

#include "testkit/name_server.hpp"

#include <cstdio>
#include <thread>

namespace hostile {

namespace {

const std::string FAST_NAME = "fast.test";
const std::string SHARED_SLOW_NAME = "slow-shared.test";
const std::string LISTED_NAME = "listed.test";  // in the bridge's /etc/hosts only
constexpr int SLOW_CLIENTS = 40;
// Two more than the bridge's lookup threads.
constexpr int DEAD_NAMES = 130;
constexpr milliseconds STEP_TIMEOUT{5'000};
// Much longer than STEP_TIMEOUT, because this hello may have to wait behind the abandoned lookups.
constexpr milliseconds HONEST_BOUND{120'000};
constexpr milliseconds COUNT_WINDOW{2'000};
constexpr milliseconds SLOW_CLIENTS_BOUND{20'000};

const std::string IDLE = "4 fast.test hello on an idle bridge";
const std::string AFTER_ABANDONED = "4 fast.test hello after 40 abandoned slow lookups";
const std::string ABANDONED_QUERIES = "4 queries for the 40 abandoned names until then";
const std::string SHARED_QUERIES = "4 queries for one slow name in 2 s (40 hellos)";
const std::string LISTED = "4 /etc/hosts name hello behind 130 distinct slow names";

// A different name for each client, such as slow-7.test, so that no two of them can share a
// lookup.
std::string slow_name(int i) { return "slow-" + std::to_string(i) + ".test"; }

// Connect, hello, and the time until its answer (or what went wrong).
struct Timed {
    // Set only when the expected answer came; otherwise problem says why not.
    std::optional<double> seconds;
    std::string problem;
};

Timed timed_hello(std::uint16_t port, const std::string& host, milliseconds bound) {
    const auto start = Clock::now();
    const auto deadline = start + bound;
    try {
        WsClient client(port, STEP_TIMEOUT);
        // The two ports only fill the hello; nothing in this scenario listens on them.
        client.send_text(hello_json(host, 9000, 9001));
        const auto reply = client.read_reply(left_until(deadline));
        if (!reply) return {std::nullopt, client.ended() ? "closed with no reply" : "no reply"};
        // An answer without the resolved address, such as a refusal, is reported as the problem in
        // its own words.
        if (reply->find("\"ip\":\"127.0.0.1\"") == std::string::npos) return {std::nullopt, *reply};
        return {seconds_since(start), {}};
    } catch (const BenchError& e) {
        return {std::nullopt, e.what()};
    }
}

std::string timed_text(const Timed& timed, milliseconds bound) {
    if (timed.seconds) return duration_text(*timed.seconds);
    // Compares with the exact text timed_hello returns when time runs out; if that wording
    // changes, a timeout shows as a failure instead of as "more than the bound".
    if (timed.problem == "no reply") return "> " + duration_text(bound.count() / 1e3);
    return "failed: " + timed.problem;
}

BridgeOptions bridge_options(const Setting& setting, const ResolverFiles& resolver, const char* name) {
    BridgeOptions options;
    options.binary = setting.binary;
    options.netns_path = setting.netns_path;
    options.log_copy = setting.log_copy(name);
    options.overlays = resolver.overlays();
    return options;
}

}  // namespace

const std::vector<std::string> DEAD_NAME_SERVER_ROWS = {IDLE, AFTER_ABANDONED, ABANDONED_QUERIES, LISTED,
                                                        SHARED_QUERIES};

// Queries for names passing `match` that came in [from, until).
template <class Match>
std::size_t queries_for(const testkit::NameServer& dns, Match match, Clock::time_point from, Clock::time_point until) {
    return dns.count([&](const testkit::NameServer::Query& query) {
        return query.at >= from && query.at < until && match(query.name);
    });
}

void dead_name_server(const Setting& setting, Report& report) {
    const ResolverFiles resolver;
    // On this thread, which is in the namespace; its serving thread is too.
    const testkit::NameServer dns({{FAST_NAME, "127.0.0.1"}});

    {
        BridgeProcess bridge(bridge_options(setting, resolver, "dns-abandoned"));
        const auto idle = timed_hello(bridge.port(), FAST_NAME, STEP_TIMEOUT);
        report.set(IDLE, timed_text(idle, STEP_TIMEOUT));
        if (!idle.seconds) fail("the name server's own name does not resolve: " + idle.problem);

        const auto start = Clock::now();
        int sent = 0;
        for (; sent < SLOW_CLIENTS && Clock::now() < start + SLOW_CLIENTS_BOUND; ++sent) {
            // Gone as soon as the hello is out: the FIN follows it, so the
            // bridge still reads the hello first.
            WsClient client(bridge.port(), STEP_TIMEOUT);
            client.send_text(hello_json(slow_name(sent), 9000, 9001));
        }
        if (sent < SLOW_CLIENTS) fail("only " + std::to_string(sent) + " slow hellos went out in time");
        sleep_for(milliseconds(300));
        const auto honest = timed_hello(bridge.port(), FAST_NAME, HONEST_BOUND);
        report.set(AFTER_ABANDONED, timed_text(honest, HONEST_BOUND));
        report.set(ABANDONED_QUERIES,
                   std::to_string(queries_for(
                       dns, [](const std::string& name) { return name.starts_with("slow-") && name != SHARED_SLOW_NAME; },
                       start, Clock::now())));
    }

    {
        // The slow names' clients stay, so that each lookup runs to its end.
        BridgeProcess bridge(bridge_options(setting, resolver, "dns-listed"));
        const auto start = Clock::now();
        std::vector<WsClient> clients;
        for (int i = 0; i < DEAD_NAMES && Clock::now() < start + SLOW_CLIENTS_BOUND; ++i) {
            clients.emplace_back(bridge.port(), STEP_TIMEOUT);
            clients.back().send_text(hello_json("dead-" + std::to_string(i) + ".test", 9000, 9001));
        }
        if (clients.size() < DEAD_NAMES) fail("only " + std::to_string(clients.size()) + " slow hellos went out in time");
        sleep_for(milliseconds(300));
        report.set(LISTED, timed_text(timed_hello(bridge.port(), LISTED_NAME, HONEST_BOUND), HONEST_BOUND));
    }

    // A fresh bridge: the earlier ones' lookups may still be running.
    BridgeProcess bridge(bridge_options(setting, resolver, "dns-shared"));
    const auto start = Clock::now();
    std::vector<WsClient> clients;
    for (int i = 0; i < SLOW_CLIENTS && Clock::now() < start + COUNT_WINDOW; ++i) {
        clients.emplace_back(bridge.port(), STEP_TIMEOUT);
        clients.back().send_text(hello_json(SHARED_SLOW_NAME, 9000, 9001));
    }
    std::this_thread::sleep_until(start + COUNT_WINDOW);
    const auto queries =
        queries_for(dns, [](const std::string& name) { return name == SHARED_SLOW_NAME; }, start, start + COUNT_WINDOW);
    report.set(SHARED_QUERIES,
               std::to_string(queries) +
                   (clients.size() < SLOW_CLIENTS ? " (" + std::to_string(clients.size()) + " hellos)" : ""));
}

}  // namespace hostile
