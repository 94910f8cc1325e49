/*
 * Gives a test's thread blocking calls over the event-driven WebTransportClient. Each call is
 * posted to a thread that runs the io_context and waits there for its result. The client's events
 * arrive on that same thread, store what they carry and wake whichever test call is waiting for
 * it. connect() creates the client and hands out the wrapper only once the CONNECT is answered, so
 * the other methods can rely on the client being there. Methods that send or change something
 * flush within the same posted task.
 */
#include "testkit/webtransport_client.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace qm::testkit {

namespace {

// How long a reply may trail the session's close.
constexpr std::chrono::milliseconds REPLY_AFTER_END{1000};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The client lives on `context`'s thread; the test's thread reaches it only
// through call(), and reads what its events left under `mutex`.
struct BlockingWebTransportClient::State final : WebTransportEvents {
    asio::io_context context;
    // Keeps run() from returning while nothing is queued. Without it the thread could finish
    // before the first call(), which would then wait for ever.
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::unique_ptr<WebTransportClient> client;
    // Declared after `context` and `work`, so both exist when run() starts. The members below are
    // not yet built at that moment, but the thread touches them only through posted work, and the
    // first of that comes from connect().
    std::thread thread{[this] { context.run(); }};

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::optional<int> status;
    std::optional<std::string> reply;
    std::deque<ReceivedFrame> frames;
    std::optional<SessionEnd> end;
    bool go_away_seen = false;

    // The client is destroyed on the thread its events run on, and that needs the loop still
    // running, so it comes before stop(). Only then can run() return and join() finish. This also
    // runs when connect() fails, where `client` may still be null and the reset does nothing.
    ~State() {
        call([this] { client.reset(); });
        work.reset();
        context.stop();
        thread.join();
    }

    // Runs `f` on the client's thread and hands back what it returned.
    template <class F>
    std::invoke_result_t<F> call(F f) {
        // An exception thrown by `f` is kept in the future and rethrown to the caller by get().
        // Calling this from the client's own thread would deadlock, since get() would wait for a
        // task that this very thread has yet to run.
        std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
        auto result = task.get_future();
        asio::post(context, [&task] { task(); });
        return result.get();
    }

    // Returns the last value of `done`, so false means the time ran out. The condition is tested
    // before sleeping, so an event recorded before the call counts too.
    template <class Pred>
    bool wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, Pred done) {
        return changed.wait_for(lock, timeout, done);
    }

    template <class F>
    void record(F change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        // Wakes every waiter, since each has its own condition, and does so after the lock is
        // released so that a woken thread can take the mutex at once.
        changed.notify_all();
    }

    void connected(int code) override {
        record([&] { status = code; });
    }
    void hello_reply(std::string_view text) override {
        record([&] { reply.emplace(text); });
    }
    void frame(std::uint16_t port, std::span<const std::uint8_t> payload, FramePath path) override {
        record([&] {
            frames.push_back({port, std::string(reinterpret_cast<const char*>(payload.data()), payload.size()), path});
        });
    }
    void go_away() override {
        record([&] { go_away_seen = true; });
    }
    void ended(const SessionEnd& how) override {
        record([&] {
            // The first end is the one kept; a later report does not replace it.
            if (!end) end = how;
        });
    }
};

BlockingWebTransportClient::BlockingWebTransportClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
BlockingWebTransportClient::~BlockingWebTransportClient() = default;

Result<std::unique_ptr<BlockingWebTransportClient>> BlockingWebTransportClient::connect(
    const WebTransportClientOptions& options, std::chrono::milliseconds timeout) {
    // On the heap, because the thread and the client both hold this object's address, which must
    // not change when ownership passes to the wrapper. Each early return below destroys it, and
    // with it the client and the thread.
    auto state = std::make_unique<State>();
    State& s = *state;
    auto started = s.call([&]() -> Result<void> {
        auto client = WebTransportClient::connect(s.context, options, s);
        if (!client) return std::move(client).error();
        s.client = std::move(client).value();
        return {};
    });
    if (!started) return std::move(started).error();
    std::unique_lock lock(s.mutex);
    // An end also stops the wait, so a session that dies early is reported without using up the
    // timeout. On an early return `lock` goes before `state`, being declared later, so the mutex
    // is free when the client is torn down.
    if (!s.wait(lock, timeout, [&] { return s.status || s.end; }))
        return Error(fmt::format("no answer to the WebTransport CONNECT within {} ms", timeout.count()));
    // Any status counts as an answer, whatever its code, and the caller reads it from status(). If
    // both a status and an end are in, the status wins and a client is returned.
    if (!s.status)
        return Error(fmt::format("session ended before the CONNECT's answer: {} {} {}{}", to_string(s.end->how),
                                 s.end->code, s.end->reason, s.end->error.empty() ? "" : ": " + s.end->error));
    lock.unlock();
    return std::unique_ptr<BlockingWebTransportClient>(new BlockingWebTransportClient(std::move(state)));
}

int BlockingWebTransportClient::status() const {
    std::lock_guard lock(state_->mutex);
    return state_->status.value_or(0);
}

Result<std::string> BlockingWebTransportClient::hello(std::string_view json, std::chrono::milliseconds timeout) {
    auto sent = state_->call([&] {
        auto written = state_->client->hello(json);
        state_->client->flush();
        return written;
    });
    if (!sent) return std::move(sent).error();
    std::unique_lock lock(state_->mutex);
    if (!state_->wait(lock, timeout, [&] { return state_->reply || state_->end; }))
        return Error(fmt::format("no hello reply within {} ms", timeout.count()));
    // A failure reply is followed by the session's close, on a stream of its
    // own: the close may overtake the reply.
    if (!state_->reply && !state_->wait(lock, REPLY_AFTER_END, [&] { return state_->reply.has_value(); }))
        return Error(fmt::format("session ended without a hello reply: {}", to_string(state_->end->how)));
    return *state_->reply;
}

Result<FrameSent> BlockingWebTransportClient::send_frame(std::uint16_t port, std::string_view payload, SendPath path) {
    return state_->call([&] {
        auto sent = state_->client->send_frame(port, bytes_of(payload), path);
        state_->client->flush();
        return sent;
    });
}

Result<FrameSent> BlockingWebTransportClient::send_frame_bytes(std::string_view frame, SendPath path) {
    return state_->call([&] {
        auto sent = state_->client->send_frame_bytes(bytes_of(frame), path);
        state_->client->flush();
        return sent;
    });
}

// Frames come out in the order they arrived, and those queued before the session ended can still
// be taken. The end does not cut the wait short: with an empty queue the call lasts the whole
// timeout.
std::optional<ReceivedFrame> BlockingWebTransportClient::next_frame(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->wait(lock, timeout, [&] { return !state_->frames.empty(); })) return std::nullopt;
    auto frame = std::move(state_->frames.front());
    state_->frames.pop_front();
    return frame;
}

std::optional<SessionEnd> BlockingWebTransportClient::wait_end(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    // The result can be ignored, because `end` is still empty after a timeout and is returned as
    // it is.
    state_->wait(lock, timeout, [&] { return state_->end.has_value(); });
    return state_->end;
}

bool BlockingWebTransportClient::wait_go_away(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    // The flag is never cleared, so a call made after the event returns true at once.
    return state_->wait(lock, timeout, [&] { return state_->go_away_seen; });
}

void BlockingWebTransportClient::close(std::uint32_t code, std::string_view reason) {
    state_->call([&] {
        state_->client->close(code, reason);
        state_->client->flush();
    });
}

Result<void> BlockingWebTransportClient::migrate() {
    return state_->call([&] {
        auto moved = state_->client->migrate();
        state_->client->flush();
        return moved;
    });
}

std::size_t BlockingWebTransportClient::max_frame_in_datagram() const {
    return state_->call([&] { return state_->client->max_frame_in_datagram(); });
}

SocketAddress BlockingWebTransportClient::local_address() const {
    return state_->call([&] { return state_->client->local_address(); });
}

std::string BlockingWebTransportClient::peer_name() const { return fmt::format("[{}]", local_address().to_string()); }

std::optional<std::array<std::uint8_t, 32>> BlockingWebTransportClient::server_certificate_sha256() const {
    return state_->call([&] { return state_->client->server_certificate_sha256(); });
}

}  // namespace qm::testkit
