// The package as an operator runs it: installed with dpkg on a Debian
// bookworm machine booted with systemd, started, reloaded, upgraded and
// stopped through systemctl, with clients on this machine's loopback.
//   systemd_tests DEB
// Exit status 77 where such a machine cannot run here, saying why.

#include "balancer.hpp"
#include "booted_machine.hpp"
#include "bookworm_root.hpp"
#include "harness.hpp"
#include "json_lines.hpp"
#include "raw_client.hpp"
#include "test_certificate.hpp"
#include "tool.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace e2e;
using deploy::free_port;
using machine::BootedMachine;

// It names both the Debian package, as dpkg takes it, and the stem of the unit, instance and file
// names built below.
constexpr const char* NAME = "quellmarsh-wsbridge";
constexpr const char* SERVICE = "quellmarsh-wsbridge.service";
// Where main puts the copy of DEB it installs. The upgrade and purge tests install from it again,
// so it has to stay there for the whole run.
constexpr const char* PACKAGE_INSIDE = "/var/tmp/quellmarsh-wsbridge.deb";
// What `systemd-analyze security` rates both units, at most.
constexpr double STATED_EXPOSURE = 1.3;

const std::string DEFAULTS = "/etc/default/quellmarsh-wsbridge";

std::string instance(std::uint16_t port) { return std::string(NAME) + "@" + std::to_string(port) + ".service"; }
std::string port_text(std::uint16_t port) { return std::to_string(port); }

// All tests share one booted machine, so each has to leave it as it found it. configure(), start()
// and run_recipe() note what they change in started_, enabled_ and files_, and TearDown() undoes
// it from those lists. A test that changes units or default files by other means must clean up
// itself.
class UnderSystemd : public ::testing::Test {
public:
    // Borrowed: main owns the machine, sets this once the package is installed and clears it
    // before the machine goes.
    static BootedMachine* machine;

protected:
    // It runs after a failed ASSERT as well. Commands go through run() and their results are
    // ignored, because a unit noted here may never have started, or the test may have stopped it
    // already.
    void TearDown() override {
        for (const auto& unit : enabled_) machine->run({"systemctl", "disable", unit});
        for (const auto& unit : started_) machine->run({"systemctl", "stop", unit});
        // A unit refused its port would otherwise stay marked as failed, and its count towards the
        // start limit would carry over to a later test.
        for (const auto& unit : started_) machine->run({"systemctl", "reset-failed", unit});
        // A file that was not there before is removed, not left empty: an empty default file and
        // an absent one are kept apart by the optional.
        for (const auto& [path, before] : files_) {
            if (before) machine->write(path, *before);
            else std::remove(machine->host_path(path).c_str());
        }
        // A drop-in a test wrote is gone from the units too.
        machine->run({"systemctl", "daemon-reload"});
    }

    // With --value systemctl leaves out the "NAME=" part, so callers compare the bare text, such
    // as "0" or "active".
    std::string property(const std::string& unit, const std::string& name) const {
        return deploy::last_line(machine->must({"systemctl", "show", "--property=" + name, "--value", unit}));
    }
    // The priority is the least severe one included: "warning" gives warnings and worse, and the
    // default gives everything. Entries of the unit's earlier runs are included too, which matters
    // for SERVICE, since several tests use it; a search there should hold something of the test's
    // own, such as a port.
    std::string journal(const std::string& unit, const std::string& priority = "debug") const {
        return machine->must({"journalctl", "--unit=" + unit, "--priority=" + priority, "--output=cat", "--no-pager"});
    }

    // A file of the machine's, as it was again after the test.
    void configure(const std::string& path, const std::string& text) {
        std::optional<std::string> before;
        // The old text has to be read before the write below replaces it. The file is looked at
        // from outside, so this needs no command in the machine.
        if (::access(machine->host_path(path).c_str(), F_OK) == 0) before = deploy::read_file(machine->host_path(path));
        machine->write(path, text);
        files_.emplace_back(path, before);
    }
    // A template instance with options of its own, in its own file.
    void configure_instance(std::uint16_t port, const std::string& args) {
        // For port 8081 this is /etc/default/quellmarsh-wsbridge@8081. The options go between
        // double quotes unescaped, so `args` must hold no double quote.
        configure("/etc/default/" + std::string(NAME) + "@" + port_text(port),
                  "QUELLMARSH_WSBRIDGE_INSTANCE_ARGS=\"" + args + "\"\n");
    }
    deploy::ToolResult start(const std::string& unit) {
        // Noted before the attempt, since a unit whose start fails may still be waiting for its
        // next try and has to be stopped and reset like the others.
        started_.push_back(unit);
        return machine->run({"systemctl", "start", unit});
    }
    // A command of a README recipe, run as it is written there but for the
    // ports of `ports` (this machine's loopback is shared with others).
    deploy::ToolResult run_recipe(const std::string& line,
                                  const std::vector<std::pair<std::string, std::string>>& ports = {}) {
        // The line is looked for up to its line end, with any trailing comment, so a changed
        // recipe shows here. EXPECT lets the command run all the same.
        EXPECT_NE(readme().find(line + "\n"), std::string::npos) << "README no longer says: " << line;
        std::istringstream words(line);
        std::vector<std::string> argv;
        // Words are split at white space with no shell, so a recipe with quotes, pipes or
        // wildcards would not work here. A word that is just "#" begins the recipe's own comment
        // and ends the command.
        for (std::string word; words >> word && word != "#";) {
            if (word == "sudo") continue;
            // `from` is a regular expression tied to the word's end: {"@8081", "@40001"} turns
            // quellmarsh-wsbridge@8081 into quellmarsh-wsbridge@40001.
            for (const auto& [from, to] : ports) word = std::regex_replace(word, std::regex(from + "$"), to);
            argv.push_back(word);
        }
        // What it enables and starts is undone after the test.
        if (argv.size() > 2 && argv[0] == "systemctl" && argv[1] == "enable")
            for (std::size_t i = 2; i < argv.size(); ++i)
                if (argv[i] != "--now") enabled_.push_back(argv[i]), started_.push_back(argv[i]);
        // The units were noted above under their substituted names and before this runs, so an
        // enable that gets only half way is undone too.
        return machine->run(argv);
    }
    static const std::string& readme() {
        static const std::string text = deploy::read_file(QM_SOURCE_DIR "/README.md");
        return text;
    }
    // The packaged default file with the commented-out line that begins with
    // `line_start` uncommented, as an operator's edit does; its ports moved
    // to free ones of `ports`.
    void uncomment_default(const std::string& line_start,
                           const std::vector<std::pair<std::string, std::string>>& ports = {}) {
        std::string text = deploy::read_file(machine->host_path(DEFAULTS));
        // The match starts at the newline, so `at + 1` is the "#" that is erased below. Only a "#"
        // directly at a line's start and directly before the text counts.
        const auto at = text.find("\n#" + line_start);
        ASSERT_NE(at, std::string::npos) << "no commented-out line " << line_start;
        text.erase(at + 1, 1);
        // Applied to the whole file, comments included, and not tied to a word's end as in
        // run_recipe(); `from` has to bring its own boundary, as moved() gives it.
        for (const auto& [from, to] : ports) text = std::regex_replace(text, std::regex(from), to);
        configure(DEFAULTS, text);
    }

    // Returns void because gtest's ASSERT macros need that of the function they stand in. A test
    // that expects the start to fail calls configure_instance() and start() itself.
    void start_instance(std::uint16_t port, const std::string& args) {
        configure_instance(port, args);
        const auto started = start(instance(port));
        ASSERT_TRUE(started.ok()) << started.err << journal(instance(port));
    }

private:
    std::vector<std::string> started_, enabled_;
    // Each path with the text it had, or nothing where there was no file.
    std::vector<std::pair<std::string, std::optional<std::string>>> files_;
};

BootedMachine* UnderSystemd::machine = nullptr;

// The one datagram relayed there and back through an upgraded client.
void expect_round_trip(WsClient& client, const UdpServer& server, const std::string& payload) {
    // The server has to be echoing and the client's handshake accepted before this. The reply is
    // then a binary message with the server's port and the same payload.
    client.send_frame(server.login_port(), payload);
    const auto [ec, message] = client.read();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(message.text);
    EXPECT_EQ(message.data, frame_of(server.login_port(), payload));
}

// With Type=notify, systemctl start waits until the bridge reports itself ready or fails. That is
// why the first connect below needs no retry, and why a port in use shows in the result of the
// start command.
TEST_F(UnderSystemd, StartReturnsOnceListeningAndFailsAtOnceOnAPortInUse) {
    const auto port = free_port();
    const std::string defaults = "/etc/default/quellmarsh-wsbridge";
    // The packaged file with another port.
    const std::string listen = std::string("127.0.0.1:").append(port_text(port));
    const std::string metrics = "127.0.0.1:" + port_text(free_port());
    configure(defaults,
              std::regex_replace(std::regex_replace(deploy::read_file(machine->host_path(defaults)),
                                                    std::regex("127\\.0\\.0\\.1:8080\\b"), listen),
                                 std::regex("127\\.0\\.0\\.1:9181\\b"), metrics));
    const auto started = start(SERVICE);
    ASSERT_TRUE(started.ok()) << started.err << journal(SERVICE);
    // Ready means bound: the first connect after the start succeeds.
    EXPECT_EQ(connect_error(port), 0);
    EXPECT_EQ(property(SERVICE, "Type"), "notify");
    EXPECT_EQ(property(SERVICE, "StatusText"), "0 open connections, 0 relaying");

    // The journal files each line at its level.
    EXPECT_NE(journal(SERVICE, "info").find("listening on ws://127.0.0.1:" + port_text(port)), std::string::npos);
    // With the check above this pins the line's level: included at info, left out at warning.
    EXPECT_EQ(journal(SERVICE, "warning").find("listening on"), std::string::npos);

    // Another bridge on the same port: the start itself fails, with the
    // reason at error level.
    const auto taken = start(instance(port));
    EXPECT_FALSE(taken.ok()) << "systemctl start reported success on a port in use";
    EXPECT_NE(journal(instance(port), "err").find("Address already in use"), std::string::npos)
        << journal(instance(port));
}

// gameserver.test is in the /etc/hosts that main writes inside the machine, so an accepted
// handshake shows that the bridge resolves names through that file from within its unit.
TEST_F(UnderSystemd, RelaysToAHostNamedInEtcHostsAndKeepsItsStatusCurrent) {
    const auto port = free_port();
    start_instance(port, "--handshake-timeout 10");
    UdpServer server;
    server.start_echo();
    // Stays open to the end of the test: it is the one connection that the status text below
    // counts.
    WsClient client(port);
    const auto reply = client.handshake(hello(server.login_port(), std::nullopt, "gameserver.test"));
    ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
    expect_round_trip(client, server, "through systemd");
    // The status is sent every few seconds.
    EXPECT_TRUE(eventually([&] { return property(instance(port), "StatusText") == "1 open connection, 1 relaying"; },
                           15s))
        << property(instance(port), "StatusText");
}

// JSON logs as `journalctl --output=json` users read them: each entry's
// MESSAGE is one of the bridge's objects alone, at its level's priority.
TEST_F(UnderSystemd, JsonLogsGiveOneObjectPerJournalEntry) {
    const auto port = free_port();
    // Written with configure(), as configure_instance() sets only the options and this file needs
    // the two log settings as well.
    configure("/etc/default/" + std::string(NAME) + "@" + port_text(port),
              "QUELLMARSH_WSBRIDGE_INSTANCE_ARGS=\"--handshake-timeout 10\"\nQUELLMARSH_LOG=debug\n"
              "QUELLMARSH_LOG_FORMAT=json\n");
    const auto started = start(instance(port));
    ASSERT_TRUE(started.ok()) << started.err << journal(instance(port));
    {
        // The connection opens, relays and closes within this block, so the entries read
        // afterwards cover its whole life.
        UdpServer server;
        server.start_echo();
        WsClient client(port);
        const auto reply = client.handshake(hello(server.login_port(), std::nullopt, "gameserver.test"));
        ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply;
        expect_round_trip(client, server, "json");
        client.close();
    }
    // The journal is polled because the closing record is written by another process, some time
    // after close() returns here.
    ASSERT_TRUE(eventually([&] { return journal(instance(port)).find("connection closed") != std::string::npos; }, 15s))
        << journal(instance(port));

    // journald gives the syslog priority as a digit in text. A priority outside this map, such as
    // "5" for notice, fails the test at the contains() check.
    const std::map<std::string, std::string> levels = {{"3", "error"}, {"4", "warn"}, {"6", "info"}, {"7", "debug"}};
    // The process's own entries, not the service manager's about the unit.
    const std::string entries =
        machine->must({"journalctl", "_SYSTEMD_UNIT=" + instance(port), "--output=json", "--no-pager"});
    std::vector<std::string> messages;
    // One entry a line. For "{}\n", end is 2 and start becomes 3, the size, which ends the loop.
    // Without a final newline find() gives npos, min() turns that into the size, and the loop ends
    // as well.
    for (std::size_t start = 0; start < entries.size();) {
        const auto end = std::min(entries.find('\n', start), entries.size());
        const std::string_view line = std::string_view(entries).substr(start, end - start);
        start = end + 1;
        SCOPED_TRACE(std::string(line));
        std::string error;
        const auto entry = parse_journal_entry(line, error);
        ASSERT_TRUE(entry) << error;
        // The whole MESSAGE has to parse as a record, so a plain text line among the bridge's
        // output fails here.
        const auto record = parse_json_record(entry->message, error);
        ASSERT_TRUE(record) << error;
        ASSERT_TRUE(levels.contains(entry->priority)) << entry->priority;
        EXPECT_EQ(record->level, levels.at(entry->priority));
        messages.push_back(text_message(*record));
    }
    const auto has = [&](const std::string& start) {
        return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(start); });
    };
    EXPECT_TRUE(has("listening on ws://127.0.0.1:" + port_text(port))) << entries;
    EXPECT_TRUE(has("[127.0.0.1:")) << "no connection's record with its peer: " << entries;
}

// Only the second instance gets a client, so the relaying gauges have to read 0 and 1. Instances
// that shared a metrics port, or read each other's files, would not give that.
TEST_F(UnderSystemd, InstancesReadTheirOwnFilesAndServeTheirOwnMetrics) {
    const auto ports = std::array{free_port(), free_port()};
    std::array<std::uint16_t, 2> metrics{};
    for (std::size_t i = 0; i < ports.size(); ++i) {
        metrics[i] = free_port();
        start_instance(ports[i], "--metrics-listen 127.0.0.1:" + port_text(metrics[i]));
    }
    UdpServer server;
    server.start_echo();
    // Kept open while both instances are scraped; closed earlier, it would no longer count as
    // relaying.
    WsClient client(ports[1]);
    ASSERT_NE(client.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
    expect_round_trip(client, server, "counted");

    for (std::size_t i = 0; i < ports.size(); ++i) {
        const auto samples = scrape_metrics(metrics[i]);
        ASSERT_FALSE(samples.empty()) << "no metrics on " << metrics[i];
        // The unit's descriptor limit (LimitNOFILE=, as far as this machine's
        // hard limit allows), as the kernel gives it to the process.
        const auto limits = machine->must({"cat", "/proc/" + property(instance(ports[i]), "MainPID") + "/limits"});
        // MainPID is a number of the machine's own, so its /proc was read inside. In a line such
        // as "Max open files  1024  524288  files" the pattern takes the first number, 1024, which
        // is the soft limit.
        std::smatch open_files;
        ASSERT_TRUE(std::regex_search(limits, open_files, std::regex(R"(Max open files +(\d+))"))) << limits;
        EXPECT_EQ(samples.at("process_max_fds"), std::stod(open_files[1]));
        EXPECT_EQ(samples.at("quellmarsh_connections_relaying"), i == 1 ? 1.0 : 0.0) << "instance " << ports[i];
    }
}

// Certificates are told apart by serial number. One client connects while serial 2 is served and
// stays open while the hook installs serial 3 and has the bridge reload; a second client must then
// see the new one, and the first must still work.
TEST_F(UnderSystemd, ReloadServesTheRenewedCertificateAndKeepsOpenConnections) {
    const std::string lineage = "/var/tmp/lineage";
    ::mkdir(machine->host_path(lineage).c_str(), 0700);
    // The last argument becomes the serial that a client reads back as text: 2 is served as "02".
    deploy::make_test_certificate(machine->host_path(lineage), 2);
    // The operator's path: the certbot hook puts the files where the unit reads them.
    const std::string hook = "/usr/libexec/" + std::string(NAME) + "/certbot-deploy-hook";
    // The first run has to come before the start, because the options below name the files that
    // the hook installs.
    machine->must({hook, lineage});

    const auto port = free_port();
    const std::string tls_dir = "/etc/" + std::string(NAME) + "/tls";
    start_instance(port, "--tls-cert " + tls_dir + "/fullchain.pem --tls-key " + tls_dir + "/privkey.pem");
    RawClient before(port, RawClient::Approach{.tls = true});
    EXPECT_EQ(before.served_serial(), "02");

    deploy::make_test_certificate(machine->host_path(lineage), 3);
    machine->must({hook, lineage});  // reloads the running bridges
    EXPECT_TRUE(eventually([&] { return journal(instance(port)).find("reloaded TLS certificate") != std::string::npos; }))
        << journal(instance(port));
    RawClient after(port, RawClient::Approach{.tls = true});
    EXPECT_EQ(after.served_serial(), "03");
    // NRestarts counts restarts systemd made by itself, so a bridge that died on the reload and
    // was brought back would show here.
    EXPECT_EQ(property(instance(port), "NRestarts"), "0");
    UdpServer server;
    // This connection dates from before the reload and does its WebSocket handshake only now,
    // which needs the process that accepted it to be still there.
    EXPECT_NE(before.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
}

TEST_F(UnderSystemd, StopTellsAHeldClientGoingAwayAndExitsCleanly) {
    const auto port = free_port();
    start_instance(port, "--shutdown-grace 2");
    UdpServer server;
    RawClient client(port);
    ASSERT_NE(client.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);

    // systemctl stop waits until the unit has stopped. The frame read next was therefore sent
    // before the process ended, and the exit properties below are final.
    machine->must({"systemctl", "stop", instance(port)});
    const auto frame = client.next_frame();
    ASSERT_TRUE(frame.has_value());
    // Opcode 8 is a WebSocket close frame, and status 1001 in its payload means "going away".
    EXPECT_EQ(frame->opcode, 0x8);
    EXPECT_EQ(frame->payload, close_payload(1001));
    EXPECT_EQ(property(instance(port), "ExecMainStatus"), "0");
    EXPECT_EQ(property(instance(port), "Result"), "success");
    // This log text says "connections" for a count of one too, unlike the status text, which has
    // "1 open connection".
    EXPECT_NE(journal(instance(port)).find("shutting down: 1 open connections"), std::string::npos)
        << journal(instance(port));
}

// The process id is taken before the package is installed again and compared afterwards: the same
// id means that the maintainer scripts did not restart the bridge. The client opened earlier then
// relays once more over its old connection.
TEST_F(UnderSystemd, AnUpgradeLeavesRunningBridgesServingAndSaysHowToRestartThem) {
    const auto port = free_port();
    start_instance(port, "--handshake-timeout 10");
    const auto pid_before = property(instance(port), "MainPID");
    UdpServer server;
    server.start_echo();
    WsClient client(port);
    ASSERT_NE(client.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);

    // dpkg runs an upgrade's maintainer scripts for a reinstall of the same version too.
    const auto upgraded = machine->run({"dpkg", "-i", PACKAGE_INSIDE});
    ASSERT_TRUE(upgraded.ok()) << upgraded.err;
    // The advice has to name the running instance itself, port included, and not just the
    // template. run() puts both output streams in `.err`, so it is found there even after a
    // success.
    EXPECT_NE(upgraded.err.find("systemctl restart " + instance(port)), std::string::npos) << upgraded.err;
    EXPECT_EQ(property(instance(port), "MainPID"), pid_before);
    EXPECT_EQ(property(instance(port), "ActiveState"), "active");
    expect_round_trip(client, server, "after the upgrade");
}

// Neither unit has to be running, since the score comes from the unit's settings. Port 8081 only
// completes the template's name.
TEST_F(UnderSystemd, SandboxExposureIsAtMostTheStatedScore) {
    const std::regex overall(R"(Overall exposure level for \S+: ([0-9.]+))");
    for (const std::string& unit : {std::string(SERVICE), instance(8081)}) {
        const auto report = machine->run({"systemd-analyze", "security", "--no-pager", unit});
        std::smatch match;
        ASSERT_TRUE(std::regex_search(report.err, match, overall)) << report.err;
        EXPECT_LE(std::stod(match[1]), STATED_EXPOSURE) << unit << ":\n" << report.err;
        // Printed on success as well, so that the present score can be compared with
        // STATED_EXPOSURE.
        std::printf("%s: exposure %s\n", unit.c_str(), match[1].str().c_str());
    }
}

// ------------------------------------------------------------ the README's recipes, as written

// Where the test's ports stand for a recipe's fixed ones.
std::pair<std::string, std::string> moved(const std::string& address, std::uint16_t to) {
    return {std::regex_replace(address, std::regex("\\."), "\\.") + "\\b", "127.0.0.1:" + port_text(to)};
}

void expect_readme_says(const std::string& text, const std::string& readme) {
    EXPECT_NE(readme.find(text), std::string::npos) << "README no longer says: " << text;
}

// The steps follow the README: certificate, default file, drop-in, daemon-reload, enable. Port 443
// is not moved, because the recipe's expected log line names it, so it has to be free on this
// machine.
TEST_F(UnderSystemd, RecipeWssFromTheDefaultFile) {
    // certbot's part: the deploy hook installs the certificate where the unit reads it.
    const std::string lineage = "/var/tmp/lineage-wss";
    ::mkdir(machine->host_path(lineage).c_str(), 0700);
    // A serial no other test uses. The hook's target directory is not restored by TearDown(), so
    // this tells the new certificate from one left by the reload test.
    deploy::make_test_certificate(machine->host_path(lineage), 4);
    machine->must({"/usr/libexec/" + std::string(NAME) + "/certbot-deploy-hook", lineage});

    expect_readme_says("sudoedit /etc/default/quellmarsh-wsbridge    # uncomment the wss:// line, with your "
                       "--allow-origin and --allow-target\n", readme());
    uncomment_default("QUELLMARSH_WSBRIDGE_ARGS=\"--listen 0.0.0.0:443 ", {moved("127.0.0.1:9181", free_port())});
    // systemctl edit's drop-in, with the lines that README shows.
    const std::string capabilities =
        "[Service]\nCapabilityBoundingSet=CAP_NET_BIND_SERVICE\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n";
    // The same string is looked for in the README and then written as the drop-in, so what is
    // tested cannot drift from what is documented.
    expect_readme_says("```ini\n" + capabilities + "```\n", readme());
    // configure() needs the parent directory to exist. TearDown() removes the drop-in but leaves
    // this directory.
    machine->must({"mkdir", "-p", "/etc/systemd/system/" + std::string(SERVICE) + ".d"});
    configure("/etc/systemd/system/" + std::string(SERVICE) + ".d/override.conf", capabilities);
    // systemd takes up a new drop-in only on a reload; without this the bridge would start without
    // the capability that port 443 needs.
    machine->must({"systemctl", "daemon-reload"});

    const auto started = run_recipe("sudo systemctl enable --now quellmarsh-wsbridge");
    ASSERT_TRUE(started.ok()) << started.err << journal(SERVICE);
    const auto log = run_recipe("journalctl -u quellmarsh-wsbridge            # listening on wss://0.0.0.0:443");
    EXPECT_NE(log.err.find("listening on wss://0.0.0.0:443"), std::string::npos) << log.err;
    RawClient client(443, RawClient::Approach{.tls = true});
    EXPECT_EQ(client.served_serial(), "04");
}

TEST_F(UnderSystemd, RecipeBehindNginxWithTheTrustedProxyLine) {
    const auto port = free_port();
    expect_readme_says("sudoedit /etc/default/quellmarsh-wsbridge    # uncomment the --trusted-proxy line\n", readme());
    // Both addresses move: the listening one so that the client below knows its port, the metrics
    // one to keep clear of other users of this loopback.
    uncomment_default("QUELLMARSH_WSBRIDGE_ARGS=\"--listen 127.0.0.1:8080 --trusted-proxy 127.0.0.1/32 ",
                      {moved("127.0.0.1:8080", port), moved("127.0.0.1:9181", free_port())});
    const auto started = run_recipe("sudo systemctl enable --now quellmarsh-wsbridge");
    ASSERT_TRUE(started.ok()) << started.err << journal(SERVICE);

    // As nginx's site passes a browser's address on.
    UdpServer server;
    RawClient client(port, RawClient::Approach{.extra_headers = "X-Forwarded-For: 203.0.113.7\r\n"});
    ASSERT_NE(client.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos);
    // The peer is "[127.0.0.1:PORT]": the player, then nginx's side of it.
    const std::string routed = std::string("[203.0.113.7 via ").append(client.peer().substr(1)).append(" routing to ");
    EXPECT_TRUE(eventually([&] { return journal(SERVICE).find(routed) != std::string::npos; }))
        << routed << "\n" << journal(SERVICE);
}

// The instances get no default files of their own, so that they take the client's address from the
// balancer's header comes with the package's own settings.
TEST_F(UnderSystemd, RecipeScaleOutBehindTheShippedBalancer) {
    const auto ports = std::array{free_port(), free_port(), free_port()};
    const std::vector<std::pair<std::string, std::string>> instances = {
        {"@8081", "@" + port_text(ports[0])}, {"@8082", "@" + port_text(ports[1])}, {"@8083", "@" + port_text(ports[2])}};
    const auto disabled = run_recipe("sudo systemctl disable --now quellmarsh-wsbridge");
    ASSERT_TRUE(disabled.ok()) << disabled.err;
    const auto enabled = run_recipe(
        "sudo systemctl enable --now quellmarsh-wsbridge@8081 quellmarsh-wsbridge@8082 quellmarsh-wsbridge@8083",
        instances);
    ASSERT_TRUE(enabled.ok()) << enabled.err;
    // nginx runs on this side of the shared loopback, from the package's copy.
    const std::string shipped = "/usr/share/doc/quellmarsh-wsbridge/examples/nginx-balancer.conf";
    expect_readme_says("sudo cp " + shipped + " /etc/nginx/quellmarsh-wsbridge-balancer.conf\n", readme());
    deploy::Balancer balancer({ports[0], ports[1], ports[2]}, machine->host_path(shipped));

    UdpServer server;
    server.start_echo();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        RawClient client(balancer.port());
        const auto reply = client.handshake(hello(server.login_port()));
        ASSERT_NE(reply.find("\"ok\":true"), std::string::npos) << reply << balancer.error_log();
        const std::string payload = "through the balancer " + std::to_string(i);
        // 0x82 is a final frame with the binary opcode. Frames from a client have to be masked,
        // which a raw client does by hand.
        client.send(masked(0x82, frame_of(server.login_port(), payload)));
        const auto frame = client.next_frame();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->payload, frame_of(server.login_port(), payload));
        // The bridge took the client's address from the balancer's header.
        const std::string routed = client.peer() + " routing to ";
        // Which bridge a connection lands on is the balancer's choice, so a line in any of the
        // three journals will do.
        EXPECT_TRUE(eventually([&] {
            for (const auto port : ports)
                if (journal(instance(port)).find(routed) != std::string::npos) return true;
            return false;
        })) << routed;
    }
}

// A start that fails is tried again with time between: the bridge comes up
// once its port is free, seconds later, where retries in quick succession
// would have hit systemd's start limit and stopped for good.
TEST_F(UnderSystemd, AFailingStartIsRetriedUntilItSucceeds) {
    const auto port = free_port();
    // Optionals, so that the port can be let go in the middle of the test. The acceptor uses the
    // context, so it is declared second and destroyed first.
    std::optional<asio::io_context> context(std::in_place);
    std::optional<tcp::acceptor> holder(std::in_place, *context, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    configure_instance(port, "--handshake-timeout 10");
    EXPECT_FALSE(start(instance(port)).ok()) << "started on a port in use";
    std::this_thread::sleep_for(3s);
    // After three seconds a unit that had used up its tries would be "failed" for good. Between
    // tries it is in another state.
    EXPECT_NE(property(instance(port), "ActiveState"), "failed") << journal(instance(port));

    holder.reset();
    EXPECT_TRUE(eventually([&] { return property(instance(port), "ActiveState") == "active"; }, 15s))
        << journal(instance(port));
    // The test never calls start again, so the bridge can only be up through systemd's own retry.
    // How many it took depends on timing, hence at least one.
    EXPECT_GE(std::stoi(property(instance(port), "NRestarts")), 1);
    EXPECT_EQ(connect_error(port), 0);
}

// Last: it purges and installs the package again.
TEST_F(UnderSystemd, APurgedPackageInstalledAgainStartsNothingAtBoot) {
    // Enabled first, so that the purge has links to remove for the plain service and for an
    // instance.
    machine->must({"systemctl", "enable", SERVICE, instance(8081)});
    machine->must({"dpkg", "--purge", NAME});
    machine->must({"dpkg", "-i", PACKAGE_INSIDE});
    // find exits with 0 when nothing matches, so must() passes and the empty output is the check.
    // A drop-in directory, whose name ends in ".service.d", does not match the pattern.
    EXPECT_EQ(machine->must({"find", "/etc/systemd/system", "-name", std::string(NAME) + "*.service"}), "");
    // systemctl is-enabled does not exit with 0 for a disabled unit, so this uses run(); must()
    // would fail the test.
    EXPECT_EQ(deploy::last_line(machine->run({"systemctl", "is-enabled", SERVICE}).err), "disabled");
}

}  // namespace

// Exit status 2 is a wrong call, 77 a machine that cannot be booted here, and 1 a root or package
// that could not be made ready. InitGoogleTest takes its own flags out of argv first, so the count
// below sees only DEB.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DEB\n", argv[0]);
        return 2;
    }
    const std::string deb = argv[1];
    if (::geteuid() != 0) {
        std::fprintf(stderr, "SKIP: booting a machine with systemd-nspawn needs root\n");
        return 77;
    }
    // Checked before the root is built, so a missing tool skips the tests, where a failed build of
    // the root fails them.
    for (const char* tool : {"/usr/bin/systemd-nspawn", "/usr/sbin/debootstrap", "/usr/bin/nsenter", "/usr/bin/zstd"}) {
        if (::access(tool, X_OK) != 0) {
            std::fprintf(stderr, "SKIP: %s is missing (scripts/setup.sh installs it)\n", tool);
            return 77;
        }
    }

    const auto tarball = machine::bookworm_root(deb);
    if (!tarball) return 1;

    std::string why_not;
    auto booted = BootedMachine::boot(*tarball, why_not);
    if (!booted) {
        std::fprintf(stderr, "SKIP: systemd-nspawn cannot boot a machine here: %s\n", why_not.c_str());
        return 77;
    }
    // The host name the relay test names, and the package.
    booted->write("/etc/hosts", "127.0.0.1 localhost\n127.0.0.1 gameserver.test\n");
    deploy::write_file(booted->host_path(PACKAGE_INSIDE), deploy::read_file(deb));
    const auto installed = booted->run({"dpkg", "-i", PACKAGE_INSIDE});
    if (!installed.ok()) {
        std::fprintf(stderr, "FAIL: dpkg -i:\n%s\n", installed.err.c_str());
        return 1;
    }
    UnderSystemd::machine = booted.get();
    const int status = RUN_ALL_TESTS();
    // `booted` shuts the machine down when main returns, so the borrowed pointer is cleared before
    // that.
    UnderSystemd::machine = nullptr;
    return status;
}
