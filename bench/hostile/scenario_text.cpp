/*
 * Sends the bridge host names full of control characters or of great length, then an upgrade
 * request whose Origin is not valid UTF-8, and reports what this left in its log. Most figures are
 * the difference between two readings of the log statistics, taken around all the requests. The
 * hosts go one after another, each on a new connection and under one shared deadline. A failed
 * exchange is printed and the next host is tried, so one bad case does not cost the others their
 * results.
 */
#include "bridge_process.hpp"
#include "netns.hpp"
#include "scenarios.hpp"
#include "ws_client.hpp"

#include <cstdio>

namespace hostile {

namespace {

constexpr milliseconds ANSWER_TIMEOUT{5'000};
// Nine hosts with up to three waits of 5 s each could take 135 s; this keeps the whole series near
// 40 s.
constexpr milliseconds SCENARIO_BOUND{40'000};

// Hosts as they appear inside the hello's JSON string: the escapes reach the
// bridge as the raw characters.
struct HostileHost {
    const char* label;
    std::string json;
};

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::vector<HostileHost> hostile_hosts() {
    std::string line_feeds = "a";
    // Each piece is the two characters of the JSON escape, so 20480 bytes are sent for 10240 line
    // feeds once decoded.
    line_feeds += repeated("\\n", 10 * 1024);
    line_feeds += 'b';
    return {
        {"CR", "game.example\\r[2099-01-01T00:00:00Z INFO  quellmarsh_wsbridge] forged"},
        {"CSI", "\\u001b[2J\\u001b[31mgame.example"},
        {"OSC", "\\u001b]0;owned\\u0007game.example"},
        {"BEL", "game\\u0007.example"},
        {"NUL", "game\\u0000.example"},
        {"DEL", "game\\u007f.example"},
        {"C1", "game\\u0085.example"},
        {"10 KB of LF", std::move(line_feeds)},
        {"1 MiB", std::string(1 << 20, 'a')},
    };
}

// Bytes at and over 0x80 that are no UTF-8: a lone continuation, a cut
// sequence, an overlong slash, 0xff.
const std::string BAD_ORIGIN =
    "Origin: https://g\x80\xc3(\xc0\xaf\xff"
    "ame.example\r\n";

const std::string CONTROL = "3 raw control characters in the log (C0 but LF, DEL, C1)";
const std::string INVALID = "3 invalid UTF-8 sequences in the log";
const std::string LONGEST = "3 longest log record (bytes)";
const std::string CONTINUATIONS = "3 continuation lines";
const std::string BYTES = "3 log bytes";
const std::string ANSWERS = "3 answers (hellos answered; bad Origin)";

}  // namespace

const std::vector<std::string> HOSTILE_TEXT_ROWS = {CONTROL, INVALID, LONGEST, CONTINUATIONS, BYTES, ANSWERS};

void hostile_text(const Setting& setting, Report& report) {
    // A private resolver with no server behind it: the hostile names fail at
    // once and no query leaves the namespace.
    const ResolverFiles resolver;
    BridgeOptions options;
    options.binary = setting.binary;
    options.args = {"--allow-origin", "https://game.example"};
    options.netns_path = setting.netns_path;
    options.log_copy = setting.log_copy("text");
    options.overlays = resolver.overlays();
    BridgeProcess bridge(options);

    const auto before = bridge.log().stats();
    // A maximum cannot be subtracted like the counters, so it is restarted here, after startup and
    // before the first hello.
    bridge.log().restart_longest_record();
    const auto hosts = hostile_hosts();
    const auto deadline = Clock::now() + SCENARIO_BOUND;
    // Gives the smaller of 5 s and the time left: 2 s left gives 2 s. Past the deadline it gives 1
    // ms, so the remaining hosts end quickly and are still tried.
    const auto step = [&] { return std::min(ANSWER_TIMEOUT, std::max(left_until(deadline), milliseconds(1))); };
    int answered = 0;
    for (const auto& host : hosts) {
        try {
            WsClient client(bridge.port(), step());
            client.send_text(hello_json(host.json, 9000, 9001), step());
            // Counts whatever reply comes, a refusal included; what matters here is that the
            // bridge still answers.
            if (client.read_reply(step())) ++answered;
        } catch (const BenchError& e) {
            std::fprintf(stderr, "hostile_bench: %s host: %s\n", host.label, e.what());
        }
    }
    // Holds either the outcome or the error text, so the ANSWERS row has something to show in both
    // cases.
    std::string origin;
    try {
        origin = upgrade_outcome(bridge.port(), BAD_ORIGIN, step());
    } catch (const BenchError& e) {
        origin = e.what();
    }
    // Lets late log lines arrive before the second reading, or they would be missing from the
    // differences.
    bridge.log().wait_quiet(milliseconds(500), milliseconds(5'000));
    const auto after = bridge.log().stats();

    report.set(CONTROL, std::to_string(after.control_characters - before.control_characters));
    report.set(INVALID, std::to_string(after.invalid_utf8 - before.invalid_utf8));
    // Reported as it stands, since it was restarted above.
    report.set(LONGEST, std::to_string(after.longest_record));
    report.set(CONTINUATIONS, std::to_string(after.continuation_lines - before.continuation_lines));
    report.set(BYTES, std::to_string(after.bytes - before.bytes));
    report.set(ANSWERS, std::to_string(answered) + " of " + std::to_string(hosts.size()) + "; " + origin);
}

}  // namespace hostile
