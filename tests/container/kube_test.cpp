// The Deployment of deploy/kubernetes/ as `podman kube play` runs it, as
// written: the image of the container test, its security settings in force,
// a datagram relayed through the pod, and a stop that drains and says 1001.
// podman ignores readiness and preStop: the bridge's own tests cover the
// stop's readiness, and tests/deploy/kubernetes_test.cpp the manifests.
//   kube_tests DEB
// Exit status 77 (a skip for ctest): no container can run on this machine.
#include "../deploy/manifest_facts.hpp"
#include "bridge_image.hpp"
#include "harness.hpp"
#include "podman.hpp"
#include "tool.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace container {
namespace {

const std::string DEPLOYMENT = QM_SOURCE_DIR "/deploy/kubernetes/deployment.yaml";
// The machine's loopback as the pod sees it through slirp4netns with
// allow_host_loopback: the game server is a socket on this machine's 127.0.0.1.
const std::string HOST_LOOPBACK = "10.0.2.2";

const Podman* podman = nullptr;

// A TCP port on 127.0.0.1 that nothing listens on just now.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const auto port = e2e::local_port(fd);
    ::close(fd);
    return port;
}

// The pod that `podman kube play` made of the Deployment, taken down afterwards.
class PlayedDeployment : public ::testing::Test {
protected:
    void SetUp() override {
        const auto image = deploy::manifest_facts("print('fact:image', yaml.safe_load(open('" + DEPLOYMENT +
                                                  "'))['spec']['template']['spec']['containers'][0]['image'])\n");
        ASSERT_EQ(image.count("image"), 1u);
        // Where a cluster would pull it from a registry, podman finds it in
        // the storage under the name the Deployment gives.
        const auto tagged = podman->run({"tag", IMAGE, image.find("image")->second});
        ASSERT_TRUE(tagged.ok()) << tagged.err;

        // podman (before 4.4) publishes every containerPort on the host's
        // 0.0.0.0 at its own number, so that replicas collide: the one change
        // to the Deployment is a single replica whose ports are published on
        // loopback, at ports that are free.
        ws_port_ = free_port();
        const auto played_file = podman->scratch() + "/deployment.yaml";
        const auto rewritten = deploy::manifest_facts(
            "deployment = yaml.safe_load(open('" + DEPLOYMENT + "'))\n"
            "deployment['spec']['replicas'] = 1\n"
            "ports = deployment['spec']['template']['spec']['containers'][0]['ports']\n"
            "for port, host in zip(ports, [" + std::to_string(ws_port_) + ", " + std::to_string(free_port()) + "]):\n"
            "    port.update(hostIP='127.0.0.1', hostPort=host)\n"
            "yaml.safe_dump(deployment, open('" + played_file + "', 'w'))\n"
            "print('fact:ports', len(ports))\n");
        ASSERT_EQ(rewritten.count("ports"), 1u);
        ASSERT_EQ(rewritten.find("ports")->second, "2");
        played_file_ = played_file;

        // Even a play that fails may leave a pod behind.
        played_ = true;
        // podman stats a path named as the image in the context directory,
        // the current one by default, and fails on a file there (the build
        // directory has the binary): one without it, where nothing is built.
        const auto played = podman->run({"kube", "play", "--network", "slirp4netns:allow_host_loopback=true",
                                         "--build", "--context-dir", podman->scratch(), played_file_},
                                        std::chrono::seconds(120));
        ASSERT_TRUE(played.ok()) << played.err;
        up_ = true;
        const auto pod = podman->value({"pod", "ps", "--format", "{{.Name}}"});
        ASSERT_TRUE(pod) << "no pod";
        pod_ = *pod;
        container_ = pod_ + "-bridge";
        ASSERT_TRUE(e2e::eventually([&] { return logs().find("listening on ws://") != std::string::npos; }))
            << logs();
        pid_ = podman->value({"inspect", "--format", "{{.State.Pid}}", container_}).value_or("");
        ASSERT_FALSE(pid_.empty() || pid_ == "0") << "no process for " << container_;
    }

    void TearDown() override {
        if (!played_) return;
        const auto down = podman->run({"kube", "down", played_file_}, std::chrono::seconds(90));
        if (up_) {
            EXPECT_TRUE(down.ok()) << down.err;
        }
        EXPECT_EQ(podman->value({"pod", "ps", "--quiet"}).value_or("(podman pod ps failed)"), "");
    }

    std::string logs() const { return podman->run({"logs", container_}).err; }

    // The lines of the bridge's /proc/PID/status, by field.
    std::map<std::string, std::string> status() const {
        std::map<std::string, std::string> fields;
        std::ifstream file("/proc/" + pid_ + "/status");
        for (std::string line; std::getline(file, line);)
            if (const auto colon = line.find(':'); colon != std::string::npos)
                fields[line.substr(0, colon)] = line.substr(line.find_first_not_of(" \t", colon + 1));
        return fields;
    }

    // The mount options of the bridge's root, as it sees it.
    std::string root_mount_options() const {
        std::ifstream mountinfo("/proc/" + pid_ + "/mountinfo");
        for (std::string line; std::getline(mountinfo, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point, options;
            fields >> id >> parent >> device >> root >> point >> options;
            if (point == "/") return options;
        }
        return "(no root mount)";
    }

    std::string pod_, container_, pid_;
    std::uint16_t ws_port_ = 0;

private:
    std::string played_file_;
    bool played_ = false;
    bool up_ = false;
};

TEST_F(PlayedDeployment, RunsWithTheSecuritySettingsOfItsManifest) {
    const auto fields = status();
    EXPECT_EQ(fields.at("Uid"), "10001\t10001\t10001\t10001");
    EXPECT_EQ(fields.at("Gid"), "10001\t10001\t10001\t10001");
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_EQ(fields.at(set), "0000000000000000") << set;
    // allowPrivilegeEscalation: false
    EXPECT_EQ(fields.at("NoNewPrivs"), "1");
    EXPECT_EQ(fields.at("Seccomp"), "2") << "not filtered";
    EXPECT_TRUE(root_mount_options().starts_with("ro,") || root_mount_options() == "ro") << root_mount_options();
}

TEST_F(PlayedDeployment, RelaysADatagramThroughThePodAndStopsWithGoingAway) {
    e2e::UdpServer server;
    // Through the port published on loopback, as a Service forwards to the pod.
    auto client = std::make_unique<e2e::WsClient>(ws_port_);
    EXPECT_EQ(client->handshake(e2e::hello(server.login_port(), server.world_port(), HOST_LOOPBACK)),
              "{\"v\":1,\"ok\":true,\"ip\":\"" + HOST_LOOPBACK + "\",\"login_port\":" +
                  std::to_string(server.login_port()) + ",\"world_port\":" + std::to_string(server.world_port()) + "}");
    client->send_frame(server.login_port(), "through the pod");
    const auto sent = server.receive(0);
    ASSERT_TRUE(sent) << logs();
    EXPECT_EQ(sent->data, "through the pod");
    server.send(1, "back through the pod", sent->source_port);
    const auto [ec, message] = client->read();
    ASSERT_FALSE(ec) << ec.message() << "\n" << logs();
    EXPECT_EQ(message.data, e2e::frame_of(server.world_port(), "back through the pod"));

    // The stop as the kubelet gives it, SIGTERM then a wait, with the
    // Deployment's drain delay and grace. The bridge's container alone: a
    // pod's stop would also stop the pod's network, which the kubelet keeps
    // until the last container has stopped, and drop the connection.
    const auto stopped = podman->run({"stop", "--time", "60", container_}, std::chrono::seconds(90));
    EXPECT_TRUE(stopped.ok()) << stopped.err;
    const auto [closed, ignored] = client->read();
    EXPECT_TRUE(closed) << "the connection is still open";
    EXPECT_EQ(client->stream().reason().code, e2e::websocket::close_code::going_away) << closed.message();
    EXPECT_EQ(podman->value({"inspect", "--format", "{{.State.ExitCode}}", container_}), "0");
    const auto said = logs();
    EXPECT_NE(said.find("stopping: accepting for 5 s more"), std::string::npos) << said;
    EXPECT_NE(said.find("shutting down: 1 open connections"), std::string::npos) << said;
}

}  // namespace
}  // namespace container

int main(int argc, char** argv) { return container::run_tests_with_bridge_image(argc, argv, container::podman); }
