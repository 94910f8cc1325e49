// The Kubernetes kit of deploy/kubernetes/ without a cluster: every manifest
// parses and is of the kind its file is named for, and the Deployment's stop
// fits in its termination grace. tests/container/kube_test.cpp runs the
// Deployment with podman.
#include "manifest_facts.hpp"

#include <gtest/gtest.h>

namespace deploy {
namespace {

const std::string KIT = QM_DEPLOY_DIR "/kubernetes";
const std::string DEPLOYMENT = KIT + "/deployment.yaml";

TEST(KubernetesKit, EveryManifestParsesAsItsKind) {
    const auto kinds = manifest_facts(
        "for path in sorted(glob.glob('" + KIT + "/*.yaml')):\n"
        "    for doc in yaml.safe_load_all(open(path)):\n"
        "        name = path.rsplit('/', 1)[1]\n"
        "        print('fact:' + name, doc.get('apiVersion', '-'), doc.get('kind', '-'), doc.get('metadata', {}).get('name', '-'))\n");
    const std::multimap<std::string, std::string> expected = {
        {"deployment.yaml", "apps/v1 Deployment quellmarsh-wsbridge"},
        {"hpa.yaml", "autoscaling/v2 HorizontalPodAutoscaler quellmarsh-wsbridge"},
        {"pdb.yaml", "policy/v1 PodDisruptionBudget quellmarsh-wsbridge"},
        // The adapter's configuration, not an object of the cluster.
        {"prometheus-adapter-rules.yaml", "- - -"},
        {"service.yaml", "v1 Service quellmarsh-wsbridge"},
        {"servicemonitor.yaml", "monitoring.coreos.com/v1 ServiceMonitor quellmarsh-wsbridge"},
    };
    EXPECT_EQ(kinds, expected);
}

// The kubelet kills the pod at terminationGracePeriodSeconds, counted from
// the preStop hook's start: the hook, the drain, the spread and the grace
// must all fit before it.
TEST(KubernetesKit, TheStopFitsInTheTerminationGrace) {
    const auto facts = manifest_facts(
        "pod = yaml.safe_load(open('" + DEPLOYMENT + "'))['spec']['template']['spec']\n"
        "bridge = pod['containers'][0]\n"
        "print('fact:termination', pod['terminationGracePeriodSeconds'])\n"
        "print('fact:prestop', ' '.join(bridge['lifecycle']['preStop']['exec']['command']))\n"
        "for arg in bridge['args']: print('fact:arg', arg)\n");
    ASSERT_EQ(facts.count("termination"), 1u);
    const int termination = std::stoi(facts.find("termination")->second);
    const auto prestop = facts.find("prestop");
    ASSERT_NE(prestop, facts.end());
    ASSERT_TRUE(prestop->second.starts_with("/bin/sleep ")) << prestop->second;
    int stop = std::stoi(prestop->second.substr(11));
    std::map<std::string, int> seconds = {{"--drain-delay", 0}, {"--close-spread", 0}, {"--shutdown-grace", 5}};
    const auto [first, last] = facts.equal_range("arg");
    for (auto arg = first; arg != last; ++arg)
        for (auto& [option, value] : seconds)
            if (arg->second.starts_with(option + "=")) value = std::stoi(arg->second.substr(option.size() + 1));
    for (const auto& [option, value] : seconds) stop += value;
    EXPECT_GT(seconds["--drain-delay"], 0);
    EXPECT_GT(seconds["--close-spread"], 0);
    EXPECT_LT(stop, termination) << "the pod would be killed during its stop";
}

}  // namespace
}  // namespace deploy
