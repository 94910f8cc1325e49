// A daily peak must not stay resident: a few thousand connections open,
// relay a datagram each and close, and once the bridge has been quiet for a
// moment its heap is back near where it was before them.
#include "harness.hpp"
#include "raw_client.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>
#include <vector>

namespace e2e {
namespace {

constexpr int CONNECTIONS = 3000;
// Of what the spike added to the heap, at most this share may stay: the
// allocator keeps a little, and no more than a few blocks per connection
// that was open. Memory a spike kept whole stays at 100%.
constexpr std::uint64_t KEPT_PERCENT = 20;

TEST(SpikeMemory, TheHeapOfASpikeIsGivenBackOnceItIsOver) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < CONNECTIONS + 256) GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    UdpServer server;
    server.start_echo();
    Bridge bridge;
    const auto pid = bridge.pid();
    wake_workers(bridge);
    const auto fds_before = open_fds(pid);
    // The heap, not the code: what the first connections page in of the
    // program and its libraries stays, as it should, and is no one's leak.
    const auto before = rss_anon_kib(pid);
    const auto rss_before = vm_rss_kib(pid);

    std::uint64_t peak = 0, rss_peak = 0;
    {
        std::vector<std::unique_ptr<RawClient>> clients;
        const std::string frame = masked(0x82, frame_of(server.login_port(), "one datagram"));
        for (int i = 0; i < CONNECTIONS; ++i) {
            auto& client = *clients.emplace_back(std::make_unique<RawClient>(bridge.port(), RawClient::Approach{}));
            ASSERT_NE(client.handshake(hello(server.login_port())).find("\"ok\":true"), std::string::npos) << i;
            client.send(frame);
            const auto echo = client.next_frame();
            ASSERT_TRUE(echo && echo->payload == frame_of(server.login_port(), "one datagram")) << i;
        }
        peak = rss_anon_kib(pid);
        rss_peak = vm_rss_kib(pid);
    }
    ASSERT_TRUE(eventually([&] { return open_fds(pid) == fds_before; }, 30s)) << open_fds(pid) << " descriptors open";
    const auto closed = std::chrono::steady_clock::now();

    ASSERT_GT(peak, before + CONNECTIONS);  // at least a KiB a connection, or this shows nothing
    const auto bound = before + (peak - before) * KEPT_PERCENT / 100;
    // A quiet second, and at most one wait between two returns, on a busy machine.
    const bool given_back = eventually([&] { return rss_anon_kib(pid) <= bound; }, 20s);
    const auto after = rss_anon_kib(pid);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
    EXPECT_TRUE(given_back) << "heap (RssAnon) " << before << " KiB before, " << peak << " at the peak, " << after
                            << " after; at most " << bound;
    RecordProperty("heap_kib", std::to_string(before) + " / " + std::to_string(peak) + " / " + std::to_string(after));
    RecordProperty("rss_kib", std::to_string(rss_before) + " / " + std::to_string(rss_peak) + " / " +
                                  std::to_string(vm_rss_kib(pid)));
    std::printf("[   info   ] spike of %d: heap %llu / %llu / %llu KiB, VmRSS %llu / %llu / %llu KiB (before / peak / "
                "after), back within %.1f s\n",
                CONNECTIONS, static_cast<unsigned long long>(before), static_cast<unsigned long long>(peak),
                static_cast<unsigned long long>(after), static_cast<unsigned long long>(rss_before),
                static_cast<unsigned long long>(rss_peak), static_cast<unsigned long long>(vm_rss_kib(pid)), seconds);
    EXPECT_FALSE(bridge.wait_exit(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace e2e
