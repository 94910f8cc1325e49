// Standard error as the journal's stream: each line says its priority, and the
// journal's own timestamp stands in for ours.
#include "harness.hpp"
#include "json_lines.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <regex>
#include <sstream>

namespace e2e {
namespace {

// Checks only the shape of a UTC time in whole seconds, so 2024-99-99T99:99:99Z would match too.
// It is not anchored: regex_search finds a stamp anywhere in a line, the message included.
const std::regex OUR_TIMESTAMP(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

// std::getline drops each line feed and yields nothing after a final one, so "a\nb\n" gives two
// lines and empty text gives none. A blank line in the middle stays, as an empty string.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(Journal, EachLineCarriesTheLevelsPriorityAndNoTimestamp) {
    Bridge bridge({.env = {{"QUELLMARSH_LOG", "debug"}}, .stderr_as_journal = true});
    UdpServer server;
    WsClient client(bridge.port());
    ASSERT_NE(client.handshake(hello(server.login_port(), server.world_port())).find("\"ok\":true"), std::string::npos);
    // Sent only so that the server sees which UDP port the bridge relays from; that source port is
    // where the stray datagram below has to go.
    client.send_frame(server.login_port(), "x");
    const auto first = server.receive(0);
    ASSERT_TRUE(first);

    // A datagram from a port the connection does not expect: a warning.
    const int stranger = bind_udp();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(first->source_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(stranger, "bad", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Waited for before the client closes, so that the connection's UDP port is still in use when
    // the stray datagram arrives.
    const auto warning = bridge.wait_for_line("dropping datagram from");
    ::close(stranger);
    client.close();
    // Besides fetching the debug line, this wait makes sure that the loop over all lines below has
    // info, warning and debug records to look at.
    const auto debug = bridge.wait_for_line("received ws close");

    const std::string listening = "<6>[INFO  quellmarsh_wsbridge::bridge] listening on ws://127.0.0.1:" +
                                  std::to_string(bridge.port()) + "  (per-connection routing;";
    EXPECT_TRUE(bridge.lines().front().starts_with(listening)) << bridge.lines().front();
    ASSERT_TRUE(warning);
    EXPECT_TRUE(warning->starts_with("<4>[WARN  quellmarsh_wsbridge::bridge] [127.0.0.1:")) << *warning;
    ASSERT_TRUE(debug);
    EXPECT_TRUE(debug->starts_with("<7>[DEBUG quellmarsh_wsbridge::bridge] [127.0.0.1:")) << *debug;
    for (const std::string& line : bridge.lines()) {
        // The four priorities accepted are those of error (3), warn (4), info (6) and debug (7).
        // The bracket must follow directly, which leaves no room for a timestamp between priority
        // and level.
        EXPECT_TRUE(std::regex_search(line, std::regex("^<[3467]>\\["))) << line;
        EXPECT_FALSE(std::regex_search(line, OUR_TIMESTAMP)) << line;
    }
}

// What ends the process before it logs, line by line an error entry, the
// text as it is elsewhere.
TEST(Journal, StartupFailuresAreErrorEntries) {
    // Keeps its port bound for the whole test, so that a second bridge told to listen there fails.
    Bridge holder;
    const std::vector<std::string> cases[] = {
        {"--listen", "127.0.0.1:" + std::to_string(holder.port())},  // status 1: bind
        {"--no-such-option"},                                         // status 2: command line
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        // The same arguments run without the journal give the reference, both the exit status and
        // the text, so the test holds no copy of the messages.
        const auto plain = run_bridge_command(args);
        ASSERT_NE(plain.status, 0);
        std::vector<std::string> expected;
        for (const std::string& line : split_lines(plain.err)) expected.push_back("<3>" + line);
        // With a single line, a priority on each line could not be told from one priority on the
        // whole report.
        ASSERT_GT(expected.size(), 1u);

        Bridge bridge({.args = args, .wait_for_listening = false, .stderr_as_journal = true});
        EXPECT_EQ(bridge.wait_exit(), plain.status);
        // The exit alone is not taken to mean that all output has been read, hence the polling.
        // Waiting for at least the expected count lets surplus lines through to the comparison
        // below, which then fails and shows them.
        EXPECT_TRUE(eventually([&] { return bridge.lines().size() >= expected.size(); }));
        EXPECT_EQ(bridge.lines(), expected);
    }
}

// In JSON each record is one entry: the priority of its level, which journald
// takes off, then one object, start-up failures included.
TEST(Journal, JsonRecordsAreThePriorityThenOneObject) {
    const std::map<std::string, std::string> priorities = {
        {"error", "<3>"}, {"warn", "<4>"}, {"info", "<6>"}, {"debug", "<7>"}};
    // The priority is three characters, such as "<6>", so the JSON starts at offset 3. A failed
    // ASSERT here leaves only this lambda, not the test that calls it, and the remaining lines go
    // unchecked.
    const auto expect_entries = [&](const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            SCOPED_TRACE(line);
            std::string error;
            const auto record = parse_json_record(std::string_view(line).substr(3), error);
            ASSERT_TRUE(record) << error;
            ASSERT_TRUE(priorities.contains(record->level)) << record->level;
            EXPECT_EQ(line.substr(0, 3), priorities.at(record->level));
        }
    };
    const std::vector<std::pair<std::string, std::string>> json = {{"QUELLMARSH_LOG", "debug"},
                                                                    {"QUELLMARSH_LOG_FORMAT", "json"}};
    {
        Bridge bridge({.env = json, .stderr_as_journal = true});
        UdpServer server;
        WsClient client(bridge.port());
        ASSERT_NE(client.handshake(hello(server.login_port(), server.world_port())).find("\"ok\":true"),
                  std::string::npos);
        client.close();
        // The connection's last record must be in before the lines are gathered, or the checks
        // below could run on an incomplete log.
        ASSERT_TRUE(bridge.wait_for_line("connection closed"));
        EXPECT_TRUE(bridge.lines().front().starts_with(R"(<6>{"ts":")")) << bridge.lines().front();
        EXPECT_TRUE(bridge.has_line(R"(","level":"debug",)")) << "no debug record";
        expect_entries(bridge.lines());
    }

    Bridge holder;
    const std::vector<std::string> failures[] = {
        {"--listen", "127.0.0.1:" + std::to_string(holder.port())},  // status 1: bind
        {"--no-such-option"},                                         // status 2: command line
    };
    for (const auto& args : failures) {
        SCOPED_TRACE(args.front());
        const auto plain = run_bridge_command(args);
        ASSERT_NE(plain.status, 0);
        // Guarantees that the comparison with msg below cuts off a line feed and nothing else.
        ASSERT_TRUE(plain.err.ends_with("\n"));
        Bridge bridge({.args = args, .env = json, .wait_for_listening = false, .stderr_as_journal = true});
        EXPECT_EQ(bridge.wait_exit(), plain.status);
        EXPECT_TRUE(eventually([&] { return !bridge.lines().empty(); }));
        const auto lines = bridge.lines();
        // Has to hold before lines[0] is read. A report of several lines still counts as one here,
        // because JSON escapes its line feeds inside msg.
        ASSERT_EQ(lines.size(), 1u) << "one entry for the whole report";
        expect_entries(lines);
        std::string error;
        const auto record = parse_json_record(std::string_view(lines[0]).substr(3), error);
        ASSERT_TRUE(record) << error;
        // The inner line feeds are kept and only the last is dropped: a report "a\nb\n" must come
        // back as "a\nb".
        EXPECT_EQ(record->msg, plain.err.substr(0, plain.err.size() - 1));
        EXPECT_EQ(record->level, "error");
    }
}

// JOURNAL_STREAM left behind by a parent whose child's standard error goes elsewhere.
TEST(Journal, AnotherStreamsIdentityChangesNothing) {
    // The variable is set but stderr_as_journal is not, so the line must keep its ordinary form:
    // no priority before the bracket, and a timestamp of the bridge's own.
    Bridge bridge({.env = {{"JOURNAL_STREAM", "0:0"}}});
    const std::string line = bridge.lines().front();
    EXPECT_TRUE(line.starts_with("[")) << line;
    EXPECT_TRUE(std::regex_search(line, OUR_TIMESTAMP)) << line;
}

}  // namespace
}  // namespace e2e
