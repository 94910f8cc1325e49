// Churn: tens of thousands of short connections, hundreds of them open at
// once, each upgrading, shaking hands, relaying and closing. Afterwards the
// bridge must hold the descriptors and (within a margin) the memory it held
// before.
#include "harness.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace e2e {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Counts can be lowered (or raised, within a cap) for a run under a memory checker.
std::uint64_t env_count(const char* name, std::uint64_t fallback, std::uint64_t cap) {
    const char* value = std::getenv(name);
    if (!value) return fallback;
    return std::clamp<std::uint64_t>(std::strtoull(value, nullptr, 10), 1, cap);
}

struct RoundResult {
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::vector<std::string> first_failures;
    bool timed_out = false;
    std::map<std::string, int> stuck;  // unfinished cycles by where they wait, on a timeout
    double seconds = 0;
};

// Many clients on one io_context: `concurrency` slots, each running cycles
// back to back until `cycles` have been started.
class ChurnRound {
public:
    ChurnRound(std::uint16_t bridge_port, std::uint16_t login_port, std::uint64_t concurrency, std::uint64_t cycles)
        : bridge_(asio::ip::address_v4::loopback(), bridge_port),
          login_port_(login_port),
          concurrency_(concurrency),
          cycles_(cycles),
          hello_(hello(login_port)) {}

    RoundResult run(std::chrono::seconds deadline) {
        const auto start = std::chrono::steady_clock::now();
        running_ = concurrency_;
        stages_.assign(concurrency_, nullptr);
        for (std::uint64_t i = 0; i < concurrency_; ++i) asio::co_spawn(context_, slot(stages_[i]), asio::detached);
        timer_.expires_after(deadline);
        timer_.async_wait([this](boost::system::error_code ec) {
            if (ec) return;  // every slot finished
            result_.timed_out = true;
            for (const char* stage : stages_)
                if (stage) ++result_.stuck[stage];
            context_.stop();
        });
        context_.run();
        result_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return result_;
    }

private:
    asio::awaitable<void> slot(const char*& stage) {
        while (next_ < cycles_) {
            const auto n = next_++;
            const auto failure = co_await cycle(n, stage);
            stage = nullptr;
            if (failure.empty()) {
                ++result_.completed;
            } else {
                ++result_.failed;
                if (result_.first_failures.size() < 5) result_.first_failures.push_back(failure);
            }
        }
        if (--running_ == 0) timer_.cancel();
    }

    // One connection's whole life; an empty result means it went as it should.
    // It ends with a close handshake, a plain FIN or a reset, in turn.
    asio::awaitable<std::string> cycle(std::uint64_t n, const char*& stage) {
        websocket::stream<tcp::socket> ws(context_);
        beast::flat_buffer buffer;
        stage = "connect";
        if (auto [ec] = co_await ws.next_layer().async_connect(bridge_, use_tuple); ec)
            co_return "connect: " + ec.message();
        stage = "upgrade";
        if (auto [ec] = co_await ws.async_handshake("127.0.0.1", "/", use_tuple); ec)
            co_return "upgrade: " + ec.message();
        ws.text(true);
        stage = "send hello";
        if (auto [ec, _] = co_await ws.async_write(asio::buffer(hello_), use_tuple); ec)
            co_return "send hello: " + ec.message();
        stage = "read reply";
        if (auto [ec, _] = co_await ws.async_read(buffer, use_tuple); ec) co_return "read reply: " + ec.message();
        if (const auto reply = beast::buffers_to_string(buffer.data()); reply.find("\"ok\":true") == std::string::npos)
            co_return "reply: " + reply;

        const auto frame = frame_of(login_port_, "soak " + std::to_string(n));
        ws.binary(true);
        stage = "send frame";
        if (auto [ec, _] = co_await ws.async_write(asio::buffer(frame), use_tuple); ec)
            co_return "send frame: " + ec.message();
        buffer.clear();
        stage = "read echo";
        if (auto [ec, _] = co_await ws.async_read(buffer, use_tuple); ec) co_return "read echo: " + ec.message();
        if (beast::buffers_to_string(buffer.data()) != frame) co_return "echo differs for cycle " + std::to_string(n);

        boost::system::error_code ignored;
        switch (n % 3) {
            case 0:
                stage = "close handshake";
                if (auto [ec] = co_await ws.async_close(websocket::close_code::normal, use_tuple); ec)
                    co_return "close: " + ec.message();
                break;
            case 1: ws.next_layer().close(ignored); break;
            case 2:
                set_linger_zero(ws.next_layer().native_handle());
                ws.next_layer().close(ignored);
                break;
        }
        co_return "";
    }

    asio::io_context context_{1};
    asio::steady_timer timer_{context_};
    tcp::endpoint bridge_;
    std::uint16_t login_port_;
    std::uint64_t concurrency_;
    std::uint64_t cycles_;
    std::string hello_;
    std::uint64_t next_ = 0;
    std::uint64_t running_ = 0;
    std::vector<const char*> stages_;  // per slot; null between cycles
    RoundResult result_;
};

std::string describe(const RoundResult& r) {
    std::string text = std::to_string(r.completed) + " completed, " + std::to_string(r.failed) + " failed" +
                       (r.timed_out ? ", timed out" : "");
    for (const auto& f : r.first_failures) text += "\n  " + f;
    for (const auto& [stage, count] : r.stuck) text += "\n  " + std::to_string(count) + " waiting at " + stage;
    return text;
}

void print_figure(const std::string& text) { std::printf("[   info   ] %s\n", text.c_str()); }

TEST(Soak, ChurnLeavesDescriptorsAndMemoryWhereTheyWere) {
    const auto cycles = env_count("QM_SOAK_CYCLES", 20'000, 200'000);
    const auto concurrency = env_count("QM_SOAK_CONCURRENCY", 300, 1'000);
    // The warm-up runs at the round's concurrency, so the allocator's high
    // water mark is mostly set before the memory baseline is taken.
    const auto warmup = std::max(concurrency * 2, cycles / 4);
    // What is left is the allocator's: freed memory that malloc keeps, and a
    // peak of open connections a few dozen higher than in the warm-up (some
    // 25 KiB each). A leak of a few hundred bytes per connection exceeds it.
    constexpr std::uint64_t RSS_SLACK_KIB = 4 * 1024;
    constexpr int WAKE_CONNECTIONS = 8;

    Bridge bridge;
    UdpServer echo;
    echo.start_echo();
    const auto pid = bridge.pid();
    wake_workers(bridge, WAKE_CONNECTIONS);
    const auto fds_start = open_fds(pid);
    const auto rss_start = vm_rss_kib(pid);
    const auto settled = [&] {
        const auto deadline = std::chrono::steady_clock::now() + TIMEOUT;
        while (open_fds(pid) != fds_start && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return open_fds(pid);
    };

    const auto warm = ChurnRound(bridge.port(), echo.login_port(), concurrency, warmup).run(60s);
    ASSERT_EQ(warm.completed, warmup) << describe(warm);
    const auto fds_warm = settled();
    const auto rss_warm = vm_rss_kib(pid);

    Sampler sampler(pid);
    const auto round = ChurnRound(bridge.port(), echo.login_port(), concurrency, cycles).run(90s);
    sampler.finish();
    EXPECT_EQ(round.completed, cycles) << describe(round);
    const auto fds_end = settled();
    const auto rss_end = vm_rss_kib(pid);

    // Every connection wrote its closing line; only those cut by a reset (and
    // the ones that woke the workers) ended in error.
    const auto total = WAKE_CONNECTIONS + warmup + cycles;
    std::size_t closed = 0, ended = 0;
    for (int i = 0; i < 100 && closed + ended < total; ++i) {
        std::this_thread::sleep_for(100ms);
        const auto all = bridge.lines();
        closed = std::count_if(all.begin(), all.end(),
                               [](const std::string& l) { return l.find("] connection closed") != std::string::npos; });
        ended = std::count_if(all.begin(), all.end(),
                              [](const std::string& l) { return l.find("] connection ended: ") != std::string::npos; });
    }
    EXPECT_EQ(ended, WAKE_CONNECTIONS + warmup / 3 + cycles / 3);
    EXPECT_EQ(closed + ended, total);

    print_figure("soak: " + std::to_string(cycles) + " cycles, " + std::to_string(concurrency) + " at once, in " +
                 std::to_string(round.seconds) + " s (warm-up " + std::to_string(warmup) + " in " +
                 std::to_string(warm.seconds) + " s)");
    print_figure("soak: bridge fds " + std::to_string(fds_start) + " at start, " + std::to_string(fds_warm) +
                 " after warm-up, peak " + std::to_string(sampler.peak_fds()) + ", " + std::to_string(fds_end) +
                 " after");
    print_figure("soak: bridge VmRSS KiB " + std::to_string(rss_start) + " at start, " + std::to_string(rss_warm) +
                 " after warm-up, peak " + std::to_string(sampler.peak_rss()) + ", " + std::to_string(rss_end) +
                 " after");
    EXPECT_EQ(fds_warm, fds_start);
    EXPECT_EQ(fds_end, fds_start);
    EXPECT_LE(rss_end, rss_warm + RSS_SLACK_KIB);

    // Still running, with every connection ended and gone from the stop's
    // count: a termination signal stops it gracefully at once (and lets a
    // memory checker wrapped around the binary write its report).
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(bridge.wait_exit(), 0);
    EXPECT_TRUE(bridge.has_line("] shutting down: 0 open connections"));
}

}  // namespace
}  // namespace e2e
