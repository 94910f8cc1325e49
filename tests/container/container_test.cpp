// The container image of deploy/container/ built from the Debian package and
// run with podman, as an operator runs it: a published port on the host,
// the health check, a stop.
//   container_tests DEB
// Exit status 77 (a skip for ctest): no container can run on this machine.
#include "bridge_image.hpp"
#include "harness.hpp"
#include "podman.hpp"
#include "tool.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace container {
namespace {

const std::string USER_ID = "10001";
// The TLS group's: fixed, so that a volume's files can be given to it.
const std::string TLS_GROUP_ID = "10002";
// The machine's loopback as the container sees it through slirp4netns with
// allow_host_loopback: the game server is a socket on this machine's 127.0.0.1.
const std::string HOST_LOOPBACK = "10.0.2.2";

// The one podman storage of this run, with the base and the image in it: set
// by main() once it has built the image.
const Podman* podman = nullptr;

class BridgeContainer : public ::testing::Test {
protected:
    struct Started {
        std::string name;
        std::uint16_t port = 0;  // published on 127.0.0.1
    };

    // A container of the image, its CMD replaced when `command` is given.
    Started start(const std::vector<std::string>& command = {}) {
        Started started{"qm-test-" + std::to_string(::getpid()) + "-" + std::to_string(names_.size())};
        names_.push_back(started.name);
        std::vector<std::string> args = {"run", "--detach", "--name", started.name,
                                         "--network", "slirp4netns:allow_host_loopback=true",
                                         "--publish", "127.0.0.1::8080"};
        const auto options = podman->container_options();
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(IMAGE);
        args.insert(args.end(), command.begin(), command.end());
        const auto run = podman->run(args);
        EXPECT_TRUE(run.ok()) << run.err;
        if (!run.ok()) return started;

        const auto published = podman->value({"port", started.name, "8080/tcp"});
        EXPECT_TRUE(published && published->starts_with("127.0.0.1:")) << published.value_or("podman port failed");
        if (published && published->starts_with("127.0.0.1:"))
            started.port = static_cast<std::uint16_t>(std::stoi(published->substr(published->find(':') + 1)));
        // The published port accepts before the bridge listens behind it.
        EXPECT_TRUE(e2e::eventually([&] { return logs(started.name).find("listening on ws://") != std::string::npos; }))
            << logs(started.name);
        return started;
    }

    std::string logs(const std::string& name) const { return podman->run({"logs", name}).err; }
    std::string inspect(const std::string& name, const std::string& format) const {
        return podman->value({"inspect", "--format", format, name}).value_or("(podman inspect failed)");
    }

    void TearDown() override {
        for (const auto& name : names_) podman->run({"rm", "--force", "--time", "0", name});
    }

private:
    std::vector<std::string> names_;
};

TEST_F(BridgeContainer, RelaysBetweenAHostClientAndAHostGameServer) {
    const auto bridge = start();
    ASSERT_NE(bridge.port, 0);
    e2e::UdpServer server;
    e2e::WsClient client(bridge.port);
    EXPECT_EQ(client.handshake(e2e::hello(server.login_port(), server.world_port(), HOST_LOOPBACK)),
              "{\"v\":1,\"ok\":true,\"ip\":\"" + HOST_LOOPBACK + "\",\"login_port\":" +
                  std::to_string(server.login_port()) + ",\"world_port\":" + std::to_string(server.world_port()) + "}");

    client.send_frame(server.login_port(), "to the login port");
    const auto sent = server.receive(0);
    ASSERT_TRUE(sent) << logs(bridge.name);
    EXPECT_EQ(sent->data, "to the login port");

    // From the other port: the bridge takes datagrams from both.
    server.send(1, "from the world port", sent->source_port);
    const auto [ec, message] = client.read();
    ASSERT_FALSE(ec) << ec.message() << "\n" << logs(bridge.name);
    EXPECT_FALSE(message.text);
    EXPECT_EQ(message.data, e2e::frame_of(server.world_port(), "from the world port"));
}

TEST_F(BridgeContainer, RunsAsItsOwnUserWithTheTlsGroup) {
    const auto bridge = start();
    // The bridge itself as the kernel sees it: real, effective, saved and
    // file-system IDs, and the supplementary groups.
    const auto pid = inspect(bridge.name, "{{.State.Pid}}");
    std::map<std::string, std::string> ids;
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
        const auto colon = line.find(':');
        if (colon != std::string::npos) ids[line.substr(0, colon)] = line.substr(colon + 1);
    }
    const auto four = [](const std::string& id) { return "\t" + id + "\t" + id + "\t" + id + "\t" + id; };
    EXPECT_EQ(ids["Uid"], four(USER_ID)) << "pid " << pid;
    EXPECT_EQ(ids["Gid"], four(USER_ID)) << "pid " << pid;

    // quellmarsh-wsbridge-tls:x:GID:quellmarsh-wsbridge
    const auto group = podman->value({"exec", bridge.name, "getent", "group", "quellmarsh-wsbridge-tls"}).value_or("");
    const auto gid_at = group.find(":x:");
    ASSERT_NE(gid_at, std::string::npos) << group;
    const auto tls_gid = group.substr(gid_at + 3, group.find(':', gid_at + 3) - gid_at - 3);
    EXPECT_EQ(tls_gid, TLS_GROUP_ID) << group;
    std::istringstream groups(ids["Groups"]);
    const std::vector<std::string> supplementary{std::istream_iterator<std::string>(groups), {}};
    EXPECT_NE(std::find(supplementary.begin(), supplementary.end(), tls_gid), supplementary.end()) << ids["Groups"];
    EXPECT_EQ(std::find(supplementary.begin(), supplementary.end(), "0"), supplementary.end()) << ids["Groups"];
}

TEST_F(BridgeContainer, HealthCheckAsksHealthzAndIsNoConnection) {
    const auto bridge = start();
    const auto check = podman->run({"healthcheck", "run", bridge.name});
    EXPECT_TRUE(check.ok()) << check.err;
    EXPECT_EQ(inspect(bridge.name, "{{.State.Health.Status}}"), "healthy");
    // It asks the metrics listener, not the clients' port: no line of a connection.
    EXPECT_EQ(logs(bridge.name).find("accepted; upgrading to ws"), std::string::npos) << logs(bridge.name);

    // Running, but with nothing answering on the port the check asks.
    const auto elsewhere = start({"--listen", "0.0.0.0:8080", "--metrics-listen", "0.0.0.0:9182"});
    const auto failed = podman->run({"healthcheck", "run", elsewhere.name});
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_NE(inspect(elsewhere.name, "{{.State.Health.Status}}"), "healthy");
}

TEST_F(BridgeContainer, StopClosesConnectionsAsGoingAwayAndExitsZero) {
    const auto bridge = start();
    ASSERT_NE(bridge.port, 0);
    e2e::UdpServer server;
    e2e::WsClient client(bridge.port);
    ASSERT_NE(client.handshake(e2e::hello(server.login_port(), std::nullopt, HOST_LOOPBACK)).find("\"ok\":true"),
              std::string::npos);

    // Well past the bridge's grace period: a kill would show as status 137.
    const auto stop = podman->run({"stop", "--time", "30", bridge.name});
    EXPECT_TRUE(stop.ok()) << stop.err;
    // The close is what the client is told; podman's port forwarder then
    // drops the host's side as the container goes, so the read may end in
    // an error of the transport rather than a clean closed.
    const auto [ec, message] = client.read();
    EXPECT_TRUE(ec) << "the connection is still open";
    EXPECT_EQ(client.stream().reason().code, e2e::websocket::close_code::going_away) << ec.message();
    EXPECT_EQ(inspect(bridge.name, "{{.State.ExitCode}}"), "0");
    EXPECT_NE(logs(bridge.name).find("shutting down: 1 open connections"), std::string::npos) << logs(bridge.name);
}

}  // namespace
}  // namespace container

int main(int argc, char** argv) { return container::run_tests_with_bridge_image(argc, argv, container::podman); }
