/*
 * Checks the text a worker process serves over its plain HTTP endpoint: how a request head is
 * routed, how the answer is framed, and how counters become a metrics page. The exposition tests
 * fill one or more ConnectionCounters, fold them into a MetricsSnapshot with add, and compare what
 * render_metrics prints. Feature tests render one snapshot twice, with the feature off and then
 * on, and cut the difference out to show that the rest stays the same. The last tests read figures
 * of the running test process itself, so they compare against bounds and differences rather than
 * fixed values.
 */
#include "metrics/exposition.hpp"
#include "metrics/metrics_request.hpp"
#include "metrics/process_stats.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qm {
namespace {

// The path has to match exactly once a query is cut off, so a trailing slash or a longer name is
// not_found. A well-formed request with another method is not_found too, while a head that cannot
// be parsed is bad_request even when its path is a known one.
TEST(MetricsRequest, RoutesGetOrHeadOfMetricsAndTheProbes) {
    const std::pair<std::string, MetricsRoute> cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", MetricsRoute::metrics},
        {"GET /metrics HTTP/1.0\r\n\r\n", MetricsRoute::metrics},
        {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", MetricsRoute::metrics},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", MetricsRoute::metrics},
        {"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", MetricsRoute::health},
        {"HEAD /healthz?verbose HTTP/1.0\r\n\r\n", MetricsRoute::health},
        {"GET /readyz HTTP/1.1\r\n\r\n", MetricsRoute::readiness},
        {"GET /webtransport/certificate-hashes HTTP/1.1\r\nOrigin: https://game.example\r\n\r\n",
         MetricsRoute::certificate_hashes},
        {"HEAD /webtransport/certificate-hashes?t=1 HTTP/1.0\r\n\r\n", MetricsRoute::certificate_hashes},
        {"GET /webtransport/certificate-hashes/ HTTP/1.1\r\n\r\n", MetricsRoute::not_found},
        {"GET /webtransport HTTP/1.1\r\n\r\n", MetricsRoute::not_found},
        {"POST /webtransport/certificate-hashes HTTP/1.1\r\n\r\n", MetricsRoute::not_found},
        {"GET /healthz/ HTTP/1.1\r\n\r\n", MetricsRoute::not_found},
        {"GET /health HTTP/1.1\r\n\r\n", MetricsRoute::not_found},
        {"POST /readyz HTTP/1.1\r\nContent-Length: 0\r\n\r\n", MetricsRoute::not_found},
        {"GET /readyz HTTP/1.1\r\nno colon\r\n\r\n", MetricsRoute::bad_request},
        {"GET / HTTP/1.1\r\n\r\n", MetricsRoute::not_found},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", MetricsRoute::not_found},
        {"GET /metricsx HTTP/1.1\r\n\r\n", MetricsRoute::not_found},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", MetricsRoute::not_found},
        {"garbage\r\n\r\n", MetricsRoute::bad_request},
        {"GET /metrics\r\n\r\n", MetricsRoute::bad_request},
        {"GET /metrics HTTP/2.0\r\n\r\n", MetricsRoute::bad_request},
        {"GET /metrics HTTP/1.1\r\nno colon\r\n\r\n", MetricsRoute::bad_request},
        {"GET /metrics HTTP/1.1\r\n", MetricsRoute::bad_request},  // the head never ended
        {std::string(8192, 'G'), MetricsRoute::bad_request},
    };
    // The loop uses EXPECT, so one wrong row does not hide the rows after it, and the request head
    // is printed to tell which row failed.
    for (const auto& [head, route] : cases) EXPECT_EQ(route_metrics_request(head), route) << head;
}

TEST(MetricsRequest, ResponsesCarryLengthTypeAndCloseAndHeadHasNoBody) {
    const std::string body = "a 1\n";
    // The body "a 1\n" is 4 bytes, which is the Content-Length expected below. Comparing the whole
    // answer also fixes the order of the headers.
    const auto ok = metrics_response(MetricsRoute::metrics, "GET /metrics HTTP/1.1\r\n\r\n", body);
    EXPECT_EQ(ok,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 4\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\na 1\n");
    // A HEAD answer announces the length that GET would have, 4 here, yet ends at the blank line.
    // The request text is passed in because the route is the same for both methods.
    const auto head = metrics_response(MetricsRoute::metrics, "HEAD /metrics HTTP/1.1\r\n\r\n", body);
    EXPECT_TRUE(head.ends_with("Content-Length: 4\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n")) << head;
    EXPECT_TRUE(metrics_response(MetricsRoute::not_found, "GET / HTTP/1.1\r\n\r\n", body)
                    .starts_with("HTTP/1.1 404 Not Found\r\n"));
    // The request "x" has no method to recognise, and the answer still carries a body. That body
    // is the error's own text, not the metrics passed in.
    const auto bad = metrics_response(MetricsRoute::bad_request, "x", body);
    EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 Bad Request\r\n")) << bad;
    EXPECT_TRUE(bad.ends_with("\r\n\r\nbad request\n")) << bad;
}

// Never cached, as the next certificate is announced ahead; readable by a
// page of any origin.
TEST(MetricsRequest, CertificateHashesAreUncachedJsonForAnyPage) {
    const std::string json = R"({"current":{},"next":{}})";
    // The JSON is 24 bytes long. This request sends no Origin header and still gets
    // Access-Control-Allow-Origin, so the header does not depend on who asks.
    EXPECT_EQ(metrics_response(MetricsRoute::certificate_hashes,
                               "GET /webtransport/certificate-hashes HTTP/1.1\r\n\r\n", json),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 24\r\n"
              "Cache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n" +
                  json);
    const auto head = metrics_response(MetricsRoute::certificate_hashes,
                                       "HEAD /webtransport/certificate-hashes HTTP/1.1\r\n\r\n", json);
    EXPECT_TRUE(head.ends_with("Content-Length: 24\r\nCache-Control: no-store\r\nAccess-Control-Allow-Origin: *\r\n"
                               "Connection: close\r\n\r\n"))
        << head;
}

// The flag picks the status and the given text becomes the body, so the length follows the text: 3
// for "ok\n" and 9 for "stopping\n". Unlike the metrics page, the content type has no version
// parameter.
TEST(MetricsRequest, ProbeAnswersAre200Or503InPlainText) {
    EXPECT_EQ(probe_response(true, "GET /healthz HTTP/1.1\r\n\r\n", "ok\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\nok\n");
    const auto failing = probe_response(false, "GET /readyz HTTP/1.1\r\n\r\n", "stopping\n");
    EXPECT_TRUE(failing.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << failing;
    EXPECT_TRUE(failing.ends_with("\r\n\r\nstopping\n")) << failing;
    const auto head = probe_response(false, "HEAD /readyz HTTP/1.1\r\n\r\n", "stopping\n");
    EXPECT_TRUE(head.ends_with("Content-Length: 9\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n")) << head;
}

// Every sample belongs to a family announced just before it with HELP and
// TYPE; values are what the workers counted, summed.
TEST(MetricsExposition, SumsWorkersAndAnnouncesEveryFamily) {
    // Two workers get different amounts in most counters, so a sum can be told from either
    // worker's own share. The connections total, for example, is 3 + 4 accepted plus 2 refused by
    // the limit, which makes 9.
    ConnectionCounters a, b;
    a.connections_total.add(3);
    a.connections_open.add(2);
    a.connections_relaying.add(1);
    b.connections_total.add(4);
    b.connections_open.add(1);
    // Policy failures come from both workers and add up to 2. The handshake stage is never
    // counted, and its sample must still be printed, as 0.
    a.handshake_failed(HandshakeStage::policy);
    b.handshake_failed(HandshakeStage::policy);
    b.handshake_failed(HandshakeStage::upgrade);
    a.handshake_failed(HandshakeStage::tls);
    a.closed_before_request.add(2);
    b.closed_before_request.add(6);
    // Each call counts one datagram and its payload bytes. To the server that is 2 datagrams and
    // 100 + 28 = 128 bytes; to the client, 1 datagram and 7 bytes.
    a.relayed(Direction::to_server, 100);
    b.relayed(Direction::to_server, 28);
    b.relayed(Direction::to_client, 7);
    a.dropped(DropReason::source_port);
    a.timed_out(TimeoutPhase::handshake);
    b.timed_out(TimeoutPhase::idle);
    b.timed_out(TimeoutPhase::idle);
    a.pings_sent.add(4);
    // With no argument, add counts one, so the pings sum to 4 + 1 = 5.
    b.pings_sent.add();
    b.refused_per_address.add(3);
    // Refused at once by a worker's accept loop: still connections it took.
    a.refused_by_limit.add(2);
    a.accept_errors.add(4);
    b.accept_errors.add();

    MetricsSnapshot snapshot;
    // The order of these calls sets the worker label: a becomes worker "0" with 3 + 2 = 5
    // connections and b worker "1" with 4. Swapping them would swap the two samples.
    snapshot.add(a);
    snapshot.add(b);
    // These values belong to the whole process, so they are set on the snapshot once and not
    // summed over workers.
    snapshot.buffered_input_bytes = 2048;
    snapshot.budget_refusals = 3;
    // In order: resident bytes, open descriptors, descriptor limit, CPU seconds and start time.
    // The start time needs twelve significant digits, so printing it with a stream's default six
    // would fail the comparison.
    snapshot.process = {4096, 12, 1024, 1.5, 1765000000.25};
    const std::string text = render_metrics(snapshot);

    // The whole map is compared, so a series that is missing fails the test, and so does one that
    // is not listed here. No feature is switched on, hence no series of an optional feature
    // appears.
    const std::map<std::string, std::string> expected = {
        {"quellmarsh_connections_total", "9"},
        {"quellmarsh_worker_connections_total{worker=\"0\"}", "5"},
        {"quellmarsh_worker_connections_total{worker=\"1\"}", "4"},
        {"quellmarsh_connections_open", "3"},
        {"quellmarsh_connections_relaying", "1"},
        {"quellmarsh_handshake_failures_total{stage=\"upgrade\"}", "1"},
        {"quellmarsh_handshake_failures_total{stage=\"handshake\"}", "0"},
        {"quellmarsh_handshake_failures_total{stage=\"policy\"}", "2"},
        {"quellmarsh_handshake_failures_total{stage=\"tls\"}", "1"},
        {"quellmarsh_connections_closed_before_request_total", "8"},
        {"quellmarsh_datagrams_total{direction=\"to_server\"}", "2"},
        {"quellmarsh_datagrams_total{direction=\"to_client\"}", "1"},
        {"quellmarsh_payload_bytes_total{direction=\"to_server\"}", "128"},
        {"quellmarsh_payload_bytes_total{direction=\"to_client\"}", "7"},
        {"quellmarsh_datagrams_dropped_total{reason=\"source_ip\"}", "0"},
        {"quellmarsh_datagrams_dropped_total{reason=\"source_port\"}", "1"},
        {"quellmarsh_timeouts_total{phase=\"handshake\"}", "1"},
        {"quellmarsh_timeouts_total{phase=\"idle\"}", "2"},
        {"quellmarsh_connections_refused_total{reason=\"limit\"}", "2"},
        {"quellmarsh_connections_refused_total{reason=\"per_ip_limit\"}", "3"},
        {"quellmarsh_pings_sent_total", "5"},
        {"quellmarsh_accept_errors_total", "5"},
        {"quellmarsh_buffered_input_bytes", "2048"},
        {"quellmarsh_budget_refusals_total", "3"},
        {"process_resident_memory_bytes", "4096"},
        {"process_open_fds", "12"},
        {"process_max_fds", "1024"},
        {"process_cpu_seconds_total", "1.5"},
        {"process_start_time_seconds", "1765000000.25"},
    };

    std::map<std::string, std::string> seen;
    std::string help_of, type_of;
    std::istringstream lines(text);
    std::string line;
    // A line must match one of these from end to end. The sample pattern captures the name, an
    // optional single label with its braces, and the value, so a trailing space or a timestamp
    // after the value is rejected.
    const std::regex help(R"(# HELP ([a-z_]+) \S.*)"), type(R"(# TYPE ([a-z_]+) (counter|gauge))"),
        sample(R"(([a-z_]+)(\{[a-z_]+="[a-z_0-9]+"\})? (\S+))");
    // The match refers into line and holds no copies, so the parts needed later are stored in
    // strings before the next getline overwrites it.
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, help)) {
            // Only the HELP name changes here. Until a TYPE line follows, type_of still names the
            // previous family, so a sample that comes right after HELP is reported.
            help_of = m[1];
        } else if (std::regex_match(line, m, type)) {
            EXPECT_EQ(m[1], help_of) << "TYPE without its HELP: " << line;
            type_of = m[1];
        } else if (std::regex_match(line, m, sample)) {
            EXPECT_EQ(m[1], type_of) << "sample outside its family: " << line;
            // Name and label together form the key, as in the expected map. A sample without a
            // label adds an empty string.
            seen[m[1].str() + m[2].str()] = m[3];
        } else {
            // An empty line ends up here as well, since none of the patterns matches it.
            ADD_FAILURE() << "not exposition format: " << line;
        }
    }
    EXPECT_EQ(seen, expected);
    // getline drops the line ends, so the loop cannot notice a missing final newline.
    EXPECT_TRUE(text.ends_with("\n"));
}

// The families of an opt-in feature appear only while it is on, and add
// lines to the scrape without changing any other.
TEST(MetricsExposition, ResumeFamiliesOnlyWithTheirFeature) {
    ConnectionCounters a, b;
    a.connections_total.add(2);
    // The results are summed over both workers: 3 resumed, and 2 + 1 = 3 refused. Held datagrams
    // dropped come to 5 + 6 = 11.
    a.resumes[static_cast<std::size_t>(ResumeResult::resumed)].add(3);
    b.resumes[static_cast<std::size_t>(ResumeResult::refused)].add(2);
    a.resumes[static_cast<std::size_t>(ResumeResult::refused)].add();
    b.sessions_expired.add(4);
    a.held_datagrams_dropped.add(5);
    b.held_datagrams_dropped.add(6);
    MetricsSnapshot snapshot;
    snapshot.add(a);
    snapshot.add(b);
    snapshot.sessions_detached = 7;

    // The counters are already above zero at this point, so it is the feature being off that keeps
    // the families out, not a lack of anything to show.
    const std::string without = render_metrics(snapshot);
    EXPECT_EQ(without.find("resume"), std::string::npos) << without;
    EXPECT_EQ(without.find("sessions"), std::string::npos) << without;
    EXPECT_EQ(without.find("held_datagrams"), std::string::npos) << without;

    snapshot.features = Features{}.with(Feature::resume);
    const std::string with = render_metrics(snapshot);
    // The block is spelled out whole, so a change to its wording, order or values has to be made
    // here too.
    const std::string added =
        "# HELP quellmarsh_sessions_detached Sessions kept after their connection dropped without a close, for "
        "their client to resume.\n"
        "# TYPE quellmarsh_sessions_detached gauge\n"
        "quellmarsh_sessions_detached 7\n"
        "# HELP quellmarsh_resumes_total Hellos that presented a resume token: the session taken over, or refused "
        "(a token unknown, expired or used, or another route).\n"
        "# TYPE quellmarsh_resumes_total counter\n"
        "quellmarsh_resumes_total{result=\"resumed\"} 3\n"
        "quellmarsh_resumes_total{result=\"refused\"} 3\n"
        "# HELP quellmarsh_sessions_expired_total Detached sessions whose resume window ended before their client "
        "came back.\n"
        "# TYPE quellmarsh_sessions_expired_total counter\n"
        "quellmarsh_sessions_expired_total 4\n"
        "# HELP quellmarsh_held_datagrams_dropped_total Datagrams from the game server dropped while their session "
        "was detached: past what it may hold, or over the memory budget.\n"
        "# TYPE quellmarsh_held_datagrams_dropped_total counter\n"
        "quellmarsh_held_datagrams_dropped_total 11\n";
    const auto at = with.find(added);
    // The offsets below mean nothing if the block was not found, so the test stops here.
    ASSERT_NE(at, std::string::npos) << with;
    // Cutting the block out must give back the first page byte for byte, which shows that the new
    // lines are contiguous and that no other line changed.
    EXPECT_EQ(with.substr(0, at) + with.substr(at + added.size()), without);
}

// WebTransport's families appear only with WebTransport on, between the
// rows they were added among, leaving every WebSocket series as it was.
// Drops for the datagram quota are a sample of the drop family's own, shown
// only with a quota: without one the family reads as it always has.
TEST(MetricsExposition, QuotaDropsOnlyWithTheQuotaFeature) {
    ConnectionCounters worker;
    worker.dropped(DropReason::source_port);
    worker.dropped(DropReason::rate);
    worker.dropped(DropReason::rate);
    MetricsSnapshot snapshot;
    snapshot.add(worker);

    const std::string without = render_metrics(snapshot);
    // Two rate drops were counted and stay hidden, while the source_port sample of the same family
    // is still shown.
    EXPECT_EQ(without.find("reason=\"rate\""), std::string::npos) << without;
    EXPECT_NE(without.find("quellmarsh_datagrams_dropped_total{reason=\"source_port\"} 1\n"), std::string::npos);

    snapshot.features = Features{}.with(Feature::datagram_quota);
    const std::string with = render_metrics(snapshot);
    // This is a single line without HELP or TYPE, because the sample joins a family that is
    // already announced.
    const std::string rate = "quellmarsh_datagrams_dropped_total{reason=\"rate\"} 2\n";
    const auto at = with.find(rate);
    ASSERT_NE(at, std::string::npos) << with;
    EXPECT_EQ(with.substr(0, at) + with.substr(at + rate.size()), without);
}

TEST(MetricsExposition, WebTransportFamiliesOnlyWithTheirFeature) {
    ConnectionCounters worker;
    worker.connections_total.add(3);
    worker.wt_sessions_total.add(4);
    worker.wt_sessions_open.add(2);
    // Only one refusal reason is counted. The other, like the relaying gauge, is expected below as
    // 0 rather than left out.
    worker.wt_refused[static_cast<std::size_t>(RefusalReason::per_ip_limit)].add(5);
    worker.wt_datagrams_blocked.add(6);
    worker.wt_stream_frames[static_cast<std::size_t>(Direction::to_client)].add(7);
    MetricsSnapshot snapshot;
    snapshot.add(worker);

    const std::string without = render_metrics(snapshot);
    EXPECT_EQ(without.find("webtransport"), std::string::npos) << without;

    snapshot.features = Features{}.with(Feature::webtransport);
    const std::string with = render_metrics(snapshot);
    // Each sample includes its line end, so the value is matched whole: "4\n" is not found in a
    // line that ends in 40.
    for (const std::string sample :
         {"quellmarsh_webtransport_sessions_total 4\n", "quellmarsh_webtransport_sessions_open 2\n",
          "quellmarsh_webtransport_sessions_relaying 0\n",
          "quellmarsh_webtransport_sessions_refused_total{reason=\"limit\"} 0\n",
          "quellmarsh_webtransport_sessions_refused_total{reason=\"per_ip_limit\"} 5\n",
          "quellmarsh_webtransport_datagrams_blocked_total 6\n",
          "quellmarsh_webtransport_stream_frames_total{direction=\"to_client\"} 7\n"})
        EXPECT_NE(with.find(sample), std::string::npos) << sample;
    // What it adds is one block of lines: without it, the scrape is as before.
    const auto first = with.find("# HELP quellmarsh_webtransport_");
    // This sample is taken as the last line of the block. A family added after it would be left in
    // the remainder and fail the comparison below.
    const auto last = with.rfind("quellmarsh_webtransport_stream_frames_total{direction=\"to_client\"} 7\n");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(last, std::string::npos);
    // One past the line end, so that the cut takes the whole last line with its newline.
    const auto end = with.find('\n', last) + 1;
    EXPECT_EQ(with.substr(0, first) + with.substr(end), without);
    // The 4 WebTransport sessions are not added to the connections, which stay at 3.
    EXPECT_NE(with.find("quellmarsh_connections_total 3\n"), std::string::npos);
}

TEST(ProcessStats, ReadsThisProcess) {
    ProcessStatsReader reader;
    const auto stats = reader.read();
    EXPECT_GT(stats.resident_memory_bytes, 1024u * 1024u);
    // Standard input, output and error are normally open in a process, which makes three.
    EXPECT_GE(stats.open_fds, 3u);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The limit reported is the soft one, which is the one the kernel enforces.
    EXPECT_EQ(stats.max_fds, limit.rlim_cur);
    EXPECT_GT(stats.max_fds, stats.open_fds);
    // This test process started a moment ago, not at boot or at the epoch.
    const double now = static_cast<double>(std::time(nullptr));
    // time() drops the fraction of a second, so a process started at 100.5 and checked at 100.9
    // sees now as 100. The extra second allows for that.
    EXPECT_LE(stats.start_time_seconds, now + 1);
    EXPECT_GT(stats.start_time_seconds, now - 600);
    // Zero is accepted, because a process this young may not have used a measurable amount of CPU
    // time yet.
    EXPECT_GE(stats.cpu_seconds, 0.0);
}

// Each read is of the process as it is now, not as it was when the reader
// opened its files.
TEST(ProcessStats, EachReadSeesTheProcessAsItIsNow) {
    ProcessStatsReader reader;
    const auto before = reader.read();
    int pipes[4][2];
    // ASSERT stops the test if a pipe cannot be made, as its two descriptors would otherwise be
    // closed below without ever having been set.
    for (auto& ends : pipes) ASSERT_EQ(::pipe(ends), 0);
    std::vector<char> touched(64 << 20);
    // Resident memory counts only pages that are really backed, so one byte in every 4096 is
    // written, 16384 writes for the 64 MiB.
    for (std::size_t i = 0; i < touched.size(); i += 4096) touched[i] = 1;
    const auto after = reader.read();
    // The pipes are closed before the checks, so that the third read below can find the count back
    // where it began.
    for (auto& ends : pipes) {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    // Four pipes have two ends each, so 8 more. The exact match also needs the reader itself to
    // hold equally many descriptors open during each read.
    EXPECT_EQ(after.open_fds, before.open_fds + 8);
    // Only 48 of the 64 MiB are required, which leaves room for other pages of the process to be
    // released between the reads.
    EXPECT_GE(after.resident_memory_bytes, before.resident_memory_bytes + (48u << 20));
    EXPECT_EQ(reader.read().open_fds, before.open_fds);
    // The start of a process does not move, so the two values must be exactly equal, although they
    // are floating point.
    EXPECT_EQ(after.start_time_seconds, before.start_time_seconds);
}

}  // namespace
}  // namespace qm
