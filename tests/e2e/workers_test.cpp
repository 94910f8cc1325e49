// Each worker accepts for itself on a listener of its own: the kernel
// spreads the clients, and every worker gets its share of the work.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace e2e {
namespace {

const std::string PER_WORKER = "quellmarsh_worker_connections_total{worker=";

std::vector<double> accepted_by_worker(std::uint16_t metrics_port) {
    std::vector<double> counts;
    for (const auto& [name, value] : scrape_metrics(metrics_port))
        if (name.starts_with(PER_WORKER)) counts.push_back(value);
    return counts;
}

// Four workers on a machine of any size: the kernel's spreading does not
// depend on the processors there are.
TEST(Workers, ConnectionsSpreadOverEveryWorker) {
    constexpr std::size_t workers = 4;
    Bridge bridge({.args = {"--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0", "--workers",
                            std::to_string(workers)}});
    ASSERT_EQ(accepted_by_worker(bridge.metrics_port()).size(), workers);

    constexpr int CLIENTS = 1000;
    for (int i = 0; i < CLIENTS; ++i) ::close(connect_tcp(bridge.port()));
    std::vector<double> counts;
    EXPECT_TRUE(eventually([&] {
        counts = accepted_by_worker(bridge.metrics_port());
        double total = 0;
        for (const double count : counts) total += count;
        return total >= CLIENTS;
    })) << "not every connection was counted";
    ASSERT_EQ(counts.size(), workers);
    // Hashed over the workers' listeners: far from equal shares at worst, never none.
    for (std::size_t i = 0; i < workers; ++i)
        EXPECT_GE(counts[i], CLIENTS / (4.0 * static_cast<double>(workers))) << "worker " << i;
}

}  // namespace
}  // namespace e2e
