// A worker gives back what a spike of connections left behind: the blocks
// Asio's reactor keeps for closed descriptors, and the worker's cached read
// buffers. In process, on loopback.
#include "app/memory/spike_return.hpp"
#include "app/memory/descriptor_blocks.hpp"
#include "app/worker_loop.hpp"
#include "in_process_bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

std::vector<udp::socket> open_udp_sockets(asio::io_context& context, int count) {
    std::vector<udp::socket> sockets;
    for (int i = 0; i < count; ++i) sockets.emplace_back(context, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    return sockets;
}

TEST(ReactorFreeList, ClosedDescriptorsBlocksAreTakenAndTheReactorGoesOn) {
    // Written against one Asio version's reactor: a new one needs a look at
    // whether its free list may still be taken like this.
    ASSERT_TRUE(FreeDescriptorStates::supported()) << "Boost " << BOOST_LIB_VERSION;
    asio::io_context context(1);
    open_udp_sockets(context, 50);  // and closed again at once
    EXPECT_EQ(FreeDescriptorStates::count(context), 50u);

    auto taken = FreeDescriptorStates::take(context);
    EXPECT_EQ(taken.size(), 50u);
    EXPECT_EQ(FreeDescriptorStates::count(context), 0u);
    taken.free();
    EXPECT_EQ(taken.size(), 0u);

    // New descriptors get new blocks, and their operations complete.
    auto sockets = open_udp_sockets(context, 2);
    sockets[0].send_to(asio::buffer("ping", 4), sockets[1].local_endpoint());
    std::array<char, 8> received{};
    std::size_t got = 0;
    sockets[1].async_receive(asio::buffer(received), [&](error_code ec, std::size_t n) { got = ec ? 0 : n; });
    context.run_for(5s);
    EXPECT_EQ(got, 4u);
    sockets.clear();
    EXPECT_EQ(FreeDescriptorStates::count(context), 2u);
}

TEST(ReactorFreeList, AContextWithoutSocketsHasNone) {
    asio::io_context context(1);
    EXPECT_EQ(FreeDescriptorStates::take(context).size(), 0u);
    EXPECT_FALSE(asio::has_service<asio::detail::epoll_reactor>(context)) << "a reactor was made only to look";
}

// A descriptor closed after it became ready still has its readiness queued
// in the context: its block is freed behind that, never under it (a memory
// checker sees the difference).
TEST(ReactorFreeList, ABlockStillQueuedIsFreedBehindTheQueue) {
    asio::io_context context(1);
    auto sockets = open_udp_sockets(context, 3);
    auto& sender = sockets[2];
    // Both ready in one turn of the reactor: the first handler closes the other.
    int completed = 0;
    std::size_t freed = 0;
    for (int i = 0; i < 2; ++i) {
        sockets[i].async_wait(udp::socket::wait_read, [&, other = &sockets[1 - i]](error_code ec) {
            ++completed;
            if (ec) return;
            error_code ignored;
            other->close(ignored);
            asio::post(context, [&freed, taken = FreeDescriptorStates::take(context)]() mutable {
                freed = taken.size();
                taken.free();
            });
        });
        sender.send_to(asio::buffer("x", 1), sockets[i].local_endpoint());
    }
    context.run_for(5s);
    EXPECT_EQ(completed, 2);  // the closed one's wait ends as aborted
    EXPECT_EQ(freed, 1u);
}

// A worker as the bridge runs it, with the game server on the same thread.
class TestWorker {
public:
    TestWorker() {
        auto config = Config::from_cli(Cli{});
        EXPECT_TRUE(config);
        worker_.data().shared = {std::make_shared<const ConnectionPolicy>(config->connection), Resolver{&lookups_}};
        asio::co_spawn(context(), accept_all(acceptor_, worker_.data()), asio::detached);
        asio::co_spawn(context(), echo_datagrams(game_server_), asio::detached);
        thread_ = std::thread([this] { worker_.run({}); });
    }
    ~TestWorker() {
        context().stop();
        thread_.join();
    }

    tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
    std::uint16_t game_server_port() const { return game_server_.local_endpoint().port(); }

    struct State {
        std::size_t open = 0, free_blocks = 0, cached_buffers = 0;
        std::uint64_t returns = 0, trimmed = 0;
    };
    // Read on the worker's thread.
    State state() {
        std::packaged_task<State()> task([this] {
            auto& buffers = worker_.data().buffers;
            return State{worker_.data().connections.size(), FreeDescriptorStates::count(context()),
                         buffers.tcp.cached() + buffers.udp.cached(), worker_.memory().returns(),
                         worker_.memory().trimmed()};
        });
        auto state = task.get_future();
        asio::post(context(), [&task] { task(); });
        return state.get();
    }

private:
    asio::io_context& context() { return worker_.context(); }

    FreeMemoryTrim trim_;
    Worker worker_{trim_};
    HostLookups lookups_;
    tcp::acceptor acceptor_{context(), {asio::ip::address_v4::loopback(), 0}};
    UdpSocket game_server_{context(), {asio::ip::address_v4::loopback(), 0}};
    std::thread thread_;
};

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Relayed datagrams on `count` connections open at once, then all closed.
void spike(TestWorker& worker, int count) {
    asio::io_context client_context;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < count; ++i) {
        auto& client = clients.emplace_back(client_context);
        client.connect(worker.endpoint());
        upgrade(client);
        asio::write(client, asio::buffer(hello(worker.game_server_port()) +
                                         to_port(worker.game_server_port(), "there and back")));
        ASSERT_NE(read_frame(client).find(R"("ok":true)"), std::string::npos);
        ASSERT_NE(read_frame(client).find("there and back"), std::string::npos);
    }
    ASSERT_TRUE(eventually([&] { return worker.state().open == static_cast<std::size_t>(count); }));
}

TEST(MemoryReturn, AQuietWorkerGivesBackWhatItsConnectionsLeft) {
    constexpr int CONNECTIONS = 100;
    TestWorker worker;
    spike(worker, CONNECTIONS);
    // Each connection left the blocks of its TCP and UDP sockets.
    ASSERT_TRUE(eventually([&] { return worker.state().open == 0; }));
    // Quiet for a second: the worker gives it all back at its next check.
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return worker.state().returns == 1; }, 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - closed, QuietWatch::Rules{}.quiet_for - MemoryReturn::CHECK_PERIOD);
    auto state = worker.state();
    EXPECT_EQ(state.free_blocks, 0u);
    EXPECT_EQ(state.cached_buffers, 0u);
    // Then the allocator's free memory, on a thread of its own.
    EXPECT_TRUE(eventually([&] { return worker.state().trimmed == 1; }, 5s));

    // Nothing more to give: the worker sleeps until its connections change.
    std::this_thread::sleep_for(QuietWatch::Rules{}.min_gap + 1s);
    EXPECT_EQ(worker.state().returns, 1u);
    spike(worker, 2);
    ASSERT_TRUE(eventually([&] { return worker.state().open == 0; }));
    ASSERT_TRUE(eventually([&] { return worker.state().returns == 2; }, 5s));
    EXPECT_EQ(worker.state().free_blocks, 0u);
    EXPECT_TRUE(eventually([&] { return worker.state().trimmed == 2; }, 5s));
}

}  // namespace
}  // namespace qm
