// A session that outlives its connection: kept when the client's stream is
// lost, taken over by a connection that presents its token, on the same
// worker or another. The bridge runs in process with two workers, each on
// its own port; the game server is a plain socket on the test's thread.
#include "app/accept_loop.hpp"
#include "app/config.hpp"
#include "relay/loop_data.hpp"

#include "net/in_process_bridge.hpp"
#include "testkit/resume_reply.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

// The window the helpers ask for by default. Tests that let a session expire pass 10 instead and
// hold the worker's clock, so no test waits out real seconds.
constexpr std::uint32_t WINDOW_SECONDS = 30;

// Bridge workers as the service runs them, with the accept loop's limit.
class Workers {
public:
    // Every worker gets a copy of the same SharedState, whose members are shared pointers, so the
    // session registry, the connection limit and the input budget are one object for all of them.
    // That is what lets a token given out by worker 0 be presented to worker 1.
    explicit Workers(Cli cli, std::size_t count = 2) : lookups_(system_lookup) {
        auto config = Config::from_cli(std::move(cli));
        EXPECT_TRUE(config);
        SharedState shared{std::make_shared<const ConnectionPolicy>(config->connection), Resolver{&lookups_},
                           std::make_shared<ws::InputBudget>(config->max_buffered_input)};
        // Zero means no limit here, and the pointer stays null. The window below follows the same
        // rule: with zero seconds no registry is made and the feature is off.
        if (config->max_connections != 0) shared.limit = std::make_shared<ConnectionLimit>(config->max_connections);
        if (config->connection.resume_window.count() != 0) shared.resumable = std::make_shared<SessionRegistry>();
        registry_ = shared.resumable;
        for (std::size_t i = 0; i < count; ++i) {
            auto& worker = *workers_.emplace_back(std::make_unique<WorkerContext>());
            worker.data().shared = shared;
            auto listener = std::make_shared<WorkerListener>(worker.context(),
                                                             tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            // As the service's own: the accept loop takes what is there and never blocks.
            listener->non_blocking(true);
            // The listener was bound to port 0, so the system chose a free port. It has to be read
            // back here for endpoint() to hand it to clients.
            ports_.push_back(listener->local_endpoint().port());
            asio::co_spawn(worker.context(), accept_connections(listener, worker.data(), accepting_), asio::detached);
        }
        // Threads start only when every worker is in place. From here on workers_ and ports_ no
        // longer change, so the reference each thread captures stays valid and the test's thread
        // can read both vectors without a lock.
        for (auto& worker : workers_) threads_.emplace_back([&worker] { worker->context().run(); });
    }
    ~Workers() {
        // Every loop is told to stop before any thread is joined. The joins must finish before the
        // members are destroyed, as the threads run on the contexts that workers_ owns.
        for (auto& worker : workers_) worker->context().stop();
        for (auto& thread : threads_) thread.join();
    }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    tcp::endpoint endpoint(std::size_t worker) const { return {asio::ip::address_v4::loopback(), ports_[worker]}; }
    // Valid only when the bridge was built with a non-zero window, since registry_ is null
    // otherwise.
    const SessionRegistry& registry() const { return *registry_; }

    // `look` applied to worker i's LoopData on its thread.
    template <class Look>
    auto on_worker(std::size_t i, Look look) {
        // LoopData belongs to its worker's thread, so tests read and change it only through here.
        // The task lives on the caller's stack and is posted by reference, which holds because the
        // caller blocks on the future until it has run. Never call this from the worker's own
        // thread: it would wait for itself.
        std::packaged_task<decltype(look(std::declval<LoopData&>()))()> task(
            [&] { return look(workers_[i]->data()); });
        auto result = task.get_future();
        asio::post(workers_[i]->context(), [&task] { task(); });
        return result.get();
    }
    // Waits, within a bound, until worker i's `holds` is true.
    template <class Holds>
    bool eventually(std::size_t i, Holds holds) {
        // At most 400 tries with 5 ms between them, so about two seconds before giving up. The
        // sleep is on the test's thread, which leaves the worker free to make the progress that is
        // being waited for.
        for (int tries = 0; tries < 400; ++tries) {
            if (on_worker(i, holds)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    // Declared first and so destroyed last: the Resolver in the shared state holds a pointer to
    // it, and the workers hold copies of that state.
    HostLookups lookups_;
    AcceptShared accepting_;
    std::shared_ptr<SessionRegistry> registry_;
    std::vector<std::unique_ptr<WorkerContext>> workers_;
    std::vector<std::uint16_t> ports_;
    std::vector<std::thread> threads_;
};

// The game server: records where each datagram came from, and answers or
// sends only when the test says so.
class GameServer {
public:
    GameServer() {
        socket_.open(udp::v4());
        socket_.bind({asio::ip::address_v4::loopback(), 0});
        const timeval wait{2, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }

    // The next datagram's payload; nullopt after the wait.
    std::optional<std::string> receive() {
        std::array<char, 5000> buffer;
        error_code ec;
        const auto n = socket_.receive_from(asio::buffer(buffer), last_, 0, ec);
        // A failed receive adds nothing to `sources`, so that vector has exactly one entry for
        // each datagram returned.
        if (ec) return std::nullopt;
        sources.push_back(last_.port());
        return std::string(buffer.data(), n);
    }
    // To the source of the last datagram received.
    void send(std::string_view payload) { socket_.send_to(asio::buffer(payload), last_); }

    std::vector<std::uint16_t> sources;

private:
    asio::io_context context_;
    asio::ip::udp::socket socket_{context_};
    udp::endpoint last_;
};

std::string hello_text(std::uint16_t login_port, const std::optional<std::string>& token = {},
                       std::optional<std::uint16_t> world_port = {}) {
    std::string text = R"({"v":1,"host":"127.0.0.1","login_port":)" + std::to_string(login_port);
    if (world_port) text += R"(,"world_port":)" + std::to_string(*world_port);
    if (token) text += R"(,"resume":")" + *token + '"';
    return text + "}";
}

// A client of the bridge, blocking, with a bound on every read.
struct Client {
    // Declared before the socket that is built on it, so that it is also destroyed after it.
    asio::io_context context;
    tcp::socket socket{context};
    std::string reply;

    // Does the whole opening exchange: connect, upgrade, the hello as a text frame, one frame read
    // back. When it returns the bridge has answered, and `reply` holds a refusal just as it holds
    // an acceptance, so tests can compare either text.
    Client(const tcp::endpoint& bridge, const std::string& hello) {
        socket.connect(bridge);
        const timeval wait{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        upgrade(socket);
        asio::write(socket, asio::buffer(client_frame(0x1, hello)));
        reply = read_frame(socket);
    }
    std::optional<std::string> token() const { return testkit::resume_token_of(reply); }
    void send(std::uint16_t port, std::string_view payload) { asio::write(socket, asio::buffer(to_port(port, payload))); }
    // The next binary message's payload after its port.
    std::string receive() {
        std::uint8_t opcode = 0;
        const auto frame = read_frame(socket, &opcode);
        // The first two bytes are the port. A frame too short to hold one gives an empty string
        // instead of making substr throw. The opcode is not compared here, so tests that expect a
        // close frame call read_frame themselves.
        return frame.size() < 2 ? std::string() : frame.substr(2);
    }
    // Gone without a close frame: a reset, as a dropped path ends once noticed.
    void reset() {
        // Lingering for zero seconds makes the close send a reset and not an orderly end of
        // stream. The option has to be set before the close to have that effect.
        socket.set_option(asio::socket_base::linger(true, 0));
        socket.close();
    }
};

// A command line with nothing but the resume window set; tests add an idle timeout, a connection
// limit or an input budget to the result.
Cli resumable(std::uint32_t window = WINDOW_SECONDS) {
    Cli cli;
    cli.resume_window_seconds = window;
    return cli;
}

std::size_t kept_on(Workers& workers, std::size_t i) {
    return workers.on_worker(i, [](LoopData& loop) { return loop.kept.size(); });
}

// A relaying session, its first datagram echoed, so that the game server
// knows where it lives.
struct Relaying {
    // Building one leaves the GameServer in a known state: the session's source port has been
    // added to `sources`, and send() now aims at this session. With two of them on one server,
    // send() reaches the one built last.
    Client client;
    std::string token;

    Relaying(Workers& workers, GameServer& game, std::size_t worker)
        : client(workers.endpoint(worker), hello_text(game.port())) {
        token = client.token().value_or("");
        client.send(game.port(), "first");
        // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be
        // used in a constructor.
        EXPECT_EQ(game.receive(), "first");
        game.send("echo");
        EXPECT_EQ(client.receive(), "echo");
    }
};

// Two bridges that differ only in the window are asked the same thing, so that any difference
// between their replies comes from the window.
TEST(SessionResume, TheReplyCarriesATokenOnlyWithTheWindow) {
    GameServer game;
    Workers plain(Cli{}, 1);
    Workers with_window(resumable(), 1);
    const Client without(plain.endpoint(0), hello_text(game.port()));
    const Client with(with_window.endpoint(0), hello_text(game.port()));
    EXPECT_EQ(without.token(), std::nullopt);
    const auto token = with.token();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), RESUME_TOKEN_LENGTH);
    EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The member after world_port, and nothing else changed.
    EXPECT_EQ(with.reply, without.reply.substr(0, without.reply.size() - 1) + R"(,"resume":")" + *token + "\"}");
    // A hello that names a token to a bridge without the window is any hello.
    const Client ignored(plain.endpoint(0), hello_text(game.port(), "bm8tc3VjaC10b2tlbg"));
    EXPECT_EQ(ignored.reply, without.reply);
}

// How a relaying connection ends, and whether its session is kept for it.
struct EndingCase {
    const char* name;
    // A plain function pointer, which works because none of the lambdas below captures anything.
    // What they need comes in as arguments, though only the last case uses the port.
    void (*end)(Client&, std::uint16_t game_port);
    bool kept;
};

// GoogleTest finds this by its name and argument type, and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const EndingCase& ending, std::ostream* out) { *out << ending.name; }

// The two losses are kept: a reset, and a half-close without a close frame. The rest are endings
// the client brought about by what it sent. The close payloads are status codes in network byte
// order: 03 e8 is 3 * 256 + 232 = 1000, normal closure, and 03 e9 is 1001, going away. Text after
// the hello and a datagram for a port outside the route also end the session for good.
const EndingCase ENDINGS[] = {
    {"reset", [](Client& c, std::uint16_t) { c.reset(); }, true},
    {"end_of_stream", [](Client& c, std::uint16_t) { c.socket.shutdown(tcp::socket::shutdown_send); }, true},
    {"close_normal",
     [](Client& c, std::uint16_t) { asio::write(c.socket, asio::buffer(client_frame(0x8, "\x03\xe8"))); }, false},
    {"close_going_away",
     [](Client& c, std::uint16_t) { asio::write(c.socket, asio::buffer(client_frame(0x8, "\x03\xe9"))); }, false},
    {"text_message", [](Client& c, std::uint16_t) { asio::write(c.socket, asio::buffer(client_frame(0x1, "x"))); },
     false},
    {"port_not_routed", [](Client& c, std::uint16_t port) { c.send(static_cast<std::uint16_t>(port + 7), "x"); },
     false},
};

class SessionEnding : public ::testing::TestWithParam<EndingCase> {};

// Ends a relaying connection in the given way, looks at what the worker and the registry still
// have, and then presents the token to see that a client meets the same result.
TEST_P(SessionEnding, KeepsTheSessionOnlyWhenTheStreamIsLost) {
    GameServer game;
    Workers workers(resumable(), 1);
    Relaying first(workers, game, 0);
    GetParam().end(first.client, game.port());
    // The ending reaches the bridge through the network, so the counts below mean something only
    // once the worker has let go of the connection. Read earlier, a session not yet dealt with
    // would look like one that was not kept.
    ASSERT_TRUE(workers.eventually(0, [](LoopData& loop) { return loop.connections.size() == 0; }));
    EXPECT_EQ(kept_on(workers, 0), GetParam().kept ? 1u : 0u);
    EXPECT_EQ(workers.registry().detached(), GetParam().kept ? 1u : 0u);

    Client again(workers.endpoint(0), hello_text(game.port(), first.token));
    if (!GetParam().kept) {
        // A session that was ended is refused with the same text as a token that never existed, so
        // the reply does not tell the two apart.
        EXPECT_EQ(again.reply, R"({"v":1,"ok":false,"error":"resume refused: no such session"})");
        return;
    }
    EXPECT_NE(again.token(), std::nullopt);
    again.send(game.port(), "again");
    EXPECT_EQ(game.receive(), "again");
    // The first entry comes from the Relaying constructor, the second from the resumed client.
    // Equal ports mean the session kept its UDP socket, so the game server sees the same peer as
    // before.
    EXPECT_EQ(game.sources[0], game.sources[1]);
}

// The prefix is left empty on purpose of the macro's syntax, and each case's name becomes the
// test's suffix. The names must therefore be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(, SessionEnding, ::testing::ValuesIn(ENDINGS),
                         [](const auto& info) { return std::string(info.param.name); });


// The resuming connection on the worker that kept the session, and on another.
class SessionTakeover : public ::testing::TestWithParam<std::size_t> {};

// The session always starts on worker 0; the parameter is the worker that the resuming client
// connects to. With 1, the session has to cross from one thread's loop to another's.
TEST_P(SessionTakeover, HeldDatagramsComeFirstInOrderThenTheRelayGoesOnFromTheSameSocket) {
    GameServer game;
    Workers workers(resumable());
    Relaying first(workers, game, 0);
    first.client.reset();
    ASSERT_TRUE(workers.eventually(0, [](LoopData& loop) { return loop.kept.size() == 1; }));
    // Sent while no client is attached, to the source port of the first datagram, so the kept
    // session itself must receive and hold them.
    for (int i = 0; i < 5; ++i) game.send("gap " + std::to_string(i));

    Client again(workers.endpoint(GetParam()), hello_text(game.port(), first.token));
    const auto token = again.token();
    ASSERT_TRUE(token);
    // A resume hands out a new token, so a client has to remember the one from its latest reply.
    EXPECT_NE(*token, first.token);
    // The same route as the session's own reply.
    EXPECT_EQ(again.reply.substr(0, again.reply.find(",\"resume\"")),
              first.client.reply.substr(0, first.client.reply.find(",\"resume\"")));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(again.receive(), "gap " + std::to_string(i));
    again.send(game.port(), "after");
    EXPECT_EQ(game.receive(), "after");
    game.send("back");
    EXPECT_EQ(again.receive(), "back");
    // Comparing whole vectors checks the count as well: exactly two datagrams arrived, "first" and
    // "after", both from the same port.
    EXPECT_EQ(game.sources, (std::vector<std::uint16_t>{game.sources[0], game.sources[0]}));
    EXPECT_EQ(kept_on(workers, 0), 0u);
    EXPECT_EQ(workers.registry().detached(), 0u);
    // The resume is counted on the worker that took the session over, not on the one that had kept
    // it.
    EXPECT_EQ(workers.on_worker(GetParam(),
                                [](LoopData& loop) {
                                    return loop.metrics.resumes[static_cast<std::size_t>(ResumeResult::resumed)].get();
                                }),
              1u);

    // Each token once: the old one is spent, the new one names the session.
    const Client spent(workers.endpoint(0), hello_text(game.port(), first.token));
    EXPECT_EQ(spent.reply, R"({"v":1,"ok":false,"error":"resume refused: no such session"})");
}

INSTANTIATE_TEST_SUITE_P(, SessionTakeover, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 0 ? "same_worker" : "other_worker"; });

TEST(SessionResume, HoldsAPrefixOfWhatTheServerSentUpToItsBound) {
    GameServer game;
    Workers workers(resumable(), 1);
    Relaying first(workers, game, 0);
    first.client.reset();
    ASSERT_TRUE(workers.eventually(0, [](LoopData& loop) { return loop.kept.size() == 1; }));
    // 16 of 4000 bytes fit in 64 KiB; the 17th does not, nor any after it.
    const std::string filler(3996, 'x');
    for (int i = 0; i < 20; ++i) {
        // Each datagram is a four-digit number and 3996 filler bytes, 4000 in all. Sixteen make
        // 64000, which is within 65536; a seventeenth would make 68000.
        game.send(fmt::format("{:04}", i) + filler);
        std::this_thread::sleep_for(1ms);  // the socket's receive buffer is not what is tested
    }
    // Of the 20 sent, 16 are held and 4 dropped. Waiting for the fourth drop also makes sure that
    // the session has taken in all of them before the client returns.
    ASSERT_TRUE(workers.eventually(0, [](LoopData& loop) { return loop.metrics.held_datagrams_dropped.get() == 4; }));

    Client again(workers.endpoint(0), hello_text(game.port(), first.token));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(again.receive().substr(0, 4), fmt::format("{:04}", i));
    // The client next gets this one directly after number 15, so nothing that was dropped turns up
    // late and the relay is live again.
    game.send("fresh");
    EXPECT_EQ(again.receive(), "fresh");
}

TEST(SessionResume, RefusesUnknownAndOtherRoutesWithTheirTexts) {
    GameServer game;
    Workers workers(resumable(), 1);
    Relaying first(workers, game, 0);
    first.client.reset();
    ASSERT_TRUE(workers.eventually(0, [](LoopData& loop) { return loop.kept.size() == 1; }));

    // A token made of valid characters that this bridge did not give out.
    const Client unknown(workers.endpoint(0), hello_text(game.port(), "AAAAAAAAAAAAAAAAAAAAAA"));
    EXPECT_EQ(unknown.reply, R"({"v":1,"ok":false,"error":"resume refused: no such session"})");
    const auto other_port = static_cast<std::uint16_t>(game.port() + 2);
    const Client other_route(workers.endpoint(0), hello_text(other_port, first.token));
    EXPECT_EQ(other_route.reply, R"({"v":1,"ok":false,"error":"resume refused: route differs"})");
    // Here the login port is right and only the world port differs. The original hello named none,
    // and the last client in this test shows that login port plus one is accepted as the same
    // route.
    const Client other_world(workers.endpoint(0),
                             hello_text(game.port(), first.token, static_cast<std::uint16_t>(game.port() + 5)));
    EXPECT_EQ(other_world.reply, R"({"v":1,"ok":false,"error":"resume refused: route differs"})");
    // The hello's own checks come first, with their own texts.
    const Client bad_port(workers.endpoint(0), hello_text(0, first.token));
    EXPECT_EQ(bad_port.reply, R"({"v":1,"ok":false,"error":"handshake login_port must be non-zero"})");

    // The session is still there for its own client, world port named or not.
    const Client own(workers.endpoint(0),
                     hello_text(game.port(), first.token, static_cast<std::uint16_t>(game.port() + 1)));
    EXPECT_NE(own.token(), std::nullopt);
    // Three refusals: the unknown token and the two routes. The hello with port zero failed before
    // the token was considered and is not counted, and none of the refusals used up the session's
    // token.
    EXPECT_EQ(workers.on_worker(0, [](LoopData& loop) {
        return loop.metrics.resumes[static_cast<std::size_t>(ResumeResult::refused)].get();
    }), 3u);
}

TEST(SessionResume, AKeptSessionExpiresByTheSweepOnceItsWindowHasPassed) {
    GameServer game;
    Workers workers(resumable(10), 1);
    // The clock is held before any session is kept, so from then on the window is measured only by
    // the steps made with advance().
    workers.on_worker(0, [](LoopData& loop) { loop.clock.hold(); return 0; });
    Relaying early(workers, game, 0);
    Relaying late(workers, game, 0);
    early.client.reset();
    late.client.reset();
    ASSERT_TRUE(workers.eventually(0, [](LoopData& loop) { return loop.kept.size() == 2; }));
    // At 9 of 10 seconds the sweep must leave both sessions. One is then resumed, and the step to
    // exactly 10 expires the other, so the window's end itself counts as passed. The resumed
    // client stays connected to the end of the test, which is why only one expiry is counted.
    workers.on_worker(0, [](LoopData& loop) { loop.clock.advance(9s); loop.kept.sweep(); return 0; });
    // Within the window: still there.
    const Client resumed(workers.endpoint(0), hello_text(game.port(), early.token));
    EXPECT_NE(resumed.token(), std::nullopt);
    workers.on_worker(0, [](LoopData& loop) { loop.clock.advance(1s); loop.kept.sweep(); return 0; });
    // Its socket closes at once; the session goes once its wait has given up.
    EXPECT_TRUE(workers.eventually(0, [](LoopData& loop) { return loop.kept.size() == 0; }));
    EXPECT_EQ(workers.registry().detached(), 0u);
    EXPECT_EQ(workers.on_worker(0, [](LoopData& loop) { return loop.metrics.sessions_expired.get(); }), 1u);
    const Client expired(workers.endpoint(0), hello_text(game.port(), late.token));
    EXPECT_EQ(expired.reply, R"({"v":1,"ok":false,"error":"resume refused: no such session"})");
}

TEST(SessionResume, AnIdleClientLeavesItsSessionKept) {
    GameServer game;
    Cli cli = resumable();
    cli.idle_timeout_seconds = 5;
    Workers workers(cli, 1);
    workers.on_worker(0, [](LoopData& loop) { loop.clock.hold(); return 0; });
    Relaying first(workers, game, 0);
    // Six seconds are past the idle timeout of five but well within the resume window of 30. The
    // sweep is the one over connections; the one over kept sessions is not run here.
    workers.on_worker(0, [](LoopData& loop) { loop.clock.advance(6s); loop.connections.sweep(); return 0; });
    std::uint8_t opcode = 0;
    const auto close = read_frame(first.client.socket, &opcode);
    EXPECT_EQ(opcode, 0x8);
    // This is 1001, the same code that ends the session when a client sends it. Coming from the
    // bridge it does not: the session is kept even though the client never answers the close.
    EXPECT_EQ(close.substr(0, 2), "\x03\xe9");
    ASSERT_TRUE(workers.eventually(0, [](LoopData& loop) { return loop.kept.size() == 1; }));
    const Client again(workers.endpoint(0), hello_text(game.port(), first.token));
    EXPECT_NE(again.token(), std::nullopt);
}

TEST(SessionResume, AStillOpenConnectionIsClosedWithGoingAwayAndTheSessionMoves) {
    GameServer game;
    Workers workers(resumable());
    Relaying first(workers, game, 0);
    // The first client is still connected to worker 0 when its token is presented to worker 1. A
    // takeover therefore does not depend on the bridge having noticed a lost stream.
    Client again(workers.endpoint(1), hello_text(game.port(), first.token));
    ASSERT_NE(again.token(), std::nullopt);
    std::uint8_t opcode = 0;
    const auto close = read_frame(first.client.socket, &opcode);
    EXPECT_EQ(opcode, 0x8);
    EXPECT_EQ(close.substr(0, 2), "\x03\xe9");
    again.send(game.port(), "moved");
    EXPECT_EQ(game.receive(), "moved");
    EXPECT_EQ(game.sources[0], game.sources[1]);
    game.send("to the new one");
    EXPECT_EQ(again.receive(), "to the new one");
    // The session went straight from one connection to the other, so in the end none is waiting
    // for a client.
    EXPECT_EQ(workers.registry().detached(), 0u);
}

TEST(SessionResume, TheStopEndsKeptSessionsAtOnce) {
    GameServer game;
    Workers workers(resumable());
    Relaying first(workers, game, 0);
    first.client.reset();
    ASSERT_TRUE(workers.eventually(0, [](LoopData& loop) { return loop.kept.size() == 1; }));
    workers.on_worker(0, [](LoopData& loop) { loop.kept.end_all(); return 0; });
    ASSERT_TRUE(workers.eventually(0, [](LoopData& loop) { return loop.kept.size() == 0; }));
    EXPECT_EQ(workers.registry().detached(), 0u);
    EXPECT_EQ(workers.registry().size(), 0u);
    // Asked on the other worker, since the registry is common to both and an ended session must be
    // gone for each of them.
    const Client late(workers.endpoint(1), hello_text(game.port(), first.token));
    EXPECT_EQ(late.reply, R"({"v":1,"ok":false,"error":"resume refused: no such session"})");
}

TEST(SessionResume, AKeptSessionHoldsItsPlaceUnderTheConnectionLimit) {
    GameServer game;
    Cli cli = resumable(10);
    cli.max_connections = 1;
    Workers workers(cli, 1);
    workers.on_worker(0, [](LoopData& loop) { loop.clock.hold(); return 0; });
    Relaying first(workers, game, 0);
    first.client.reset();
    ASSERT_TRUE(workers.eventually(0, [](LoopData& loop) { return loop.kept.size() == 1; }));
    // Refused at accept: the stream ends before any upgrade response.
    {
        // A bare socket is used because Client expects the upgrade and a reply, and here neither
        // comes.
        asio::io_context context;
        tcp::socket socket(context);
        socket.connect(workers.endpoint(0));
        asio::write(socket, asio::buffer(UPGRADE_REQUEST));
        std::array<char, 16> byte;
        error_code ec;
        socket.read_some(asio::buffer(byte), ec);
        // Which of the two appears depends on timing: closing a TCP socket that still has unread
        // input sends a reset, otherwise the stream simply ends.
        EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    }
    // Ten seconds use up the window of 10, and with the session its place under the limit of one
    // is released, so the next client gets in.
    workers.on_worker(0, [](LoopData& loop) { loop.clock.advance(10s); loop.kept.sweep(); return 0; });
    const Client after(workers.endpoint(0), hello_text(game.port()));
    EXPECT_NE(after.token(), std::nullopt);
}

TEST(SessionResume, HeldDatagramsCountAgainstTheInputBudget) {
    GameServer game;
    Cli cli = resumable();
    // Each datagram sent below has 4 + 2996 = 3000 bytes. By payload alone two make 6000 and fit,
    // while a third would make 9000 and exceed 8192, well before the session's own bound matters.
    cli.max_buffered_input = 8192;
    Workers workers(cli, 1);
    Relaying first(workers, game, 0);
    first.client.reset();
    ASSERT_TRUE(workers.eventually(0, [](LoopData& loop) { return loop.kept.size() == 1; }));
    for (int i = 0; i < 4; ++i) {
        game.send(fmt::format("{:04}", i) + std::string(2996, 'y'));
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(workers.eventually(0, [](LoopData& loop) { return loop.metrics.held_datagrams_dropped.get() >= 1; }));
    Client again(workers.endpoint(0), hello_text(game.port(), first.token));
    // The number dropped, despite the variable's name. The test relies on at least one drop, not
    // on an exact figure, and works out what to read from it: with 2 dropped, 4 - 2 leaves 0000
    // and 0001, again an unbroken prefix.
    const auto held = workers.on_worker(0, [](LoopData& loop) { return loop.metrics.held_datagrams_dropped.get(); });
    for (std::uint64_t i = 0; i < 4 - held; ++i) EXPECT_EQ(again.receive().substr(0, 4), fmt::format("{:04}", i));
    // Once the held datagrams have been delivered, all they took from the budget must have been
    // given back. Anything left over would shrink the allowance that the workers share.
    EXPECT_EQ(workers.on_worker(0, [](LoopData& loop) { return loop.shared.input_budget->used(); }), 0u);
}

}  // namespace
}  // namespace qm
