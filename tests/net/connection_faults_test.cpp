// Every operation of a connection's transport, failed in turn: for each
// scenario the n-th read, look, write or wait fails (and every one after it,
// as on a stream that broke there), for n = 0, 1, 2, … until the scenario
// runs without reaching its fault. However it fails, the connection must end
// by itself with one closing line, give back every descriptor it took and
// leave its worker's open connections.
#include "failing_transport.hpp"
#include "fake_lookup.hpp"
#include "in_process_bridge.hpp"

#include "base/log.hpp"
#include "test_certificate.hpp"
#include "transport/tls_context.hpp"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/time.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace qm {
namespace {

using namespace std::chrono_literals;

int open_descriptors() {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
    return count - 1;  // the directory's own
}

// Standard error into a file while it lives: the bridge's log lines.
class CapturedLog {
public:
    CapturedLog() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) { ::dup2(::fileno(file_), STDERR_FILENO); }
    ~CapturedLog() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        std::fclose(file_);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string text() const {
        std::string out;
        char buffer[4096];
        for (off_t at = 0;; ) {
            const auto n = ::pread(::fileno(file_), buffer, sizeof buffer, at);
            if (n <= 0) return out;
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
    }

private:
    std::FILE* file_;
    int saved_;
};

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Complete server frames at the front of `bytes`.
std::size_t frames_in(std::string_view bytes) {
    std::size_t count = 0;
    for (std::size_t at = 0; at + 2 <= bytes.size(); ++count) {
        std::size_t size = static_cast<std::uint8_t>(bytes[at + 1]) & 0x7f, header = 2;
        if (size == 126) {
            if (at + 4 > bytes.size()) break;
            size = std::size_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8 | static_cast<std::uint8_t>(bytes[at + 3]);
            header = 4;
        }
        if (at + header + size > bytes.size()) break;
        at += header + size;
    }
    return count;
}

// A client that goes on whatever the bridge does: each step is bounded in
// time, and a step after the stream has ended does nothing. Over TLS when
// given a client context.
class ScriptedClient {
public:
    ScriptedClient(const tcp::endpoint& bridge, SSL_CTX* tls) : socket_(context_) {
        socket_.connect(bridge);
        // Reads wake up now and then, so that every step keeps to its time.
        const timeval slice{0, 100'000};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
        if (tls == nullptr) return;
        ssl_ = SSL_new(tls);
        SSL_set_fd(ssl_, socket_.native_handle());
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        int result;
        while ((result = SSL_connect(ssl_)) != 1 && SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ &&
               std::chrono::steady_clock::now() < deadline) {
        }
        ended_ = result != 1;
    }
    ~ScriptedClient() {
        if (ssl_ != nullptr) SSL_free(ssl_);
    }
    ScriptedClient(const ScriptedClient&) = delete;
    ScriptedClient& operator=(const ScriptedClient&) = delete;

    void send(std::string_view bytes) {
        if (ended_) return;
        const auto sent = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                                          : ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) ended_ = true;
    }
    // Reads until the upgrade response's head is in.
    void head() {
        receive([&] { return received_.find("\r\n\r\n") != std::string::npos; });
        head_end_ = std::min(received_.size(), received_.find("\r\n\r\n") + 4);
    }
    // Reads until `n` frames have come after the head.
    void frames(std::size_t n) {
        receive([&] { return frames_received() >= n; });
    }
    void to_end() {
        receive([] { return false; });
    }
    std::size_t frames_received() const { return frames_in(std::string_view(received_).substr(head_end_)); }
    void close() {
        error_code ignored;
        socket_.close(ignored);
    }

private:
    template <class Done>
    void receive(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (!ended_ && !done() && std::chrono::steady_clock::now() < deadline) {
            char buffer[4096];
            if (ssl_ != nullptr) {
                const int n = SSL_read(ssl_, buffer, sizeof buffer);
                if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
                else if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) ended_ = true;
                continue;
            }
            const auto n = ::recv(socket_.native_handle(), buffer, sizeof buffer, 0);
            if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended_ = true;
        }
    }

    asio::io_context context_;
    tcp::socket socket_;
    SSL* ssl_ = nullptr;
    std::string received_;
    std::size_t head_end_ = 0;
    bool ended_ = false;
};

struct Scenario {
    const char* name;
    // Its closing line when no fault is reached: the scenario ran as it should.
    const char* untouched_end;
    // Frames the client has read when no fault is reached: the reply, the echo, the close.
    std::size_t untouched_frames;
    // The client's part, given the game server's port and a way to stop the connection.
    std::function<void(ScriptedClient&, std::uint16_t port, const std::function<void()>& stop)> play;
};

void relayed_once(ScriptedClient& client, std::uint16_t port, const std::string& hello_frame) {
    client.send(UPGRADE_REQUEST);
    client.head();
    client.send(hello_frame);
    client.frames(1);
    client.send(to_port(port, "ping"));
    client.frames(2);
}

const Scenario SCENARIOS[] = {
    {"upgrade", "ws closed before handshake", 0,
     [](ScriptedClient& client, std::uint16_t, auto&) {
         client.send(UPGRADE_REQUEST);
         client.head();
     }},
    {"hello", "connection closed", 1,
     [](ScriptedClient& client, std::uint16_t port, auto&) {
         client.send(UPGRADE_REQUEST);
         client.head();
         client.send(hello(port));
         client.frames(1);
     }},
    {"lookup", "connection closed", 1,
     [](ScriptedClient& client, std::uint16_t port, auto&) {
         client.send(UPGRADE_REQUEST);
         client.head();
         client.send(client_frame(0x1, R"({"v":1,"host":"game.example","login_port":)" + std::to_string(port) + "}"));
         client.frames(1);
     }},
    {"relay", "connection closed", 2, [](ScriptedClient& client, std::uint16_t port, auto&) { relayed_once(client, port, hello(port)); }},
    {"close", "connection closed", 3,
     [](ScriptedClient& client, std::uint16_t port, auto&) {
         relayed_once(client, port, hello(port));
         client.send(client_frame(0x8, std::string("\x03\xe8", 2)));
         client.to_end();
     }},
    {"stop", "connection ended: going away", 3,
     [](ScriptedClient& client, std::uint16_t port, const std::function<void()>& stop) {
         relayed_once(client, port, hello(port));
         stop();
         client.to_end();
     }},
};

struct Run {
    bool fault_reached = false;
    int operations = 0;
};

// Both ends' TLS, for the runs over wss.
struct Tls {
    std::shared_ptr<const TlsServerContext> server;
    SSL_CTX* client = nullptr;
};

// One run of `scenario` with the transport failing from operation `fail_at` on.
Run run_failing(const Scenario& scenario, int fail_at, const Tls& tls) {
    auto count = std::make_shared<FailingTransport::Count>(FailingTransport::Count{fail_at, 0});
    FakeLookup lookup(std::vector{asio::ip::make_address("127.0.0.1")});
    CapturedLog log;
    InProcessBridge bridge({}, lookup.function(), [count](std::unique_ptr<Transport> real) -> std::unique_ptr<Transport> {
        return std::make_unique<FailingTransport>(std::move(real), count);
    }, tls.server);
    auto ended = bridge.outcome();
    const int descriptors_before = open_descriptors();
    std::size_t frames = 0;
    {
        ScriptedClient client(bridge.endpoint(), tls.client);
        const auto stop = [&] {
            bridge.on_bridge([](Connection* connection, OpenConnections&) {
                if (connection != nullptr) connection->stop();
                return 0;
            });
        };
        scenario.play(client, bridge.game_server_port(), stop);
        frames = client.frames_received();
        client.close();
        const bool completed = ended.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(completed) << "the connection outlived its client";
        if (!completed) return {true, count->seen};
    }
    (void)ended.get();
    const auto lines = log.text();
    EXPECT_EQ(count_of(lines, "connection closed") + count_of(lines, "connection ended"), 1u) << lines;
    EXPECT_EQ(open_descriptors(), descriptors_before) << "a descriptor outlived the connection";
    EXPECT_EQ(bridge.on_bridge([](Connection*, OpenConnections& open) { return open.size(); }), 0u);
    if (!count->reached()) {
        EXPECT_NE(lines.find(scenario.untouched_end), std::string::npos) << lines;
        EXPECT_EQ(frames, scenario.untouched_frames);
    }
    return {count->reached(), count->seen};
}

TEST(ConnectionFaults, EveryFailedOperationEndsTheConnectionCleanly) {
    // As the bridge does: TLS writes to a stream the other end has closed
    // fail with EPIPE rather than end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A stream that fails before its first byte ends with its line at debug.
    ::setenv("QUELLMARSH_LOG", "debug", 1);
    log::init_from_env();
    const auto& certificate = deploy::shared_test_certificate();
    auto loaded = TlsServerContext::load({certificate.fullchain, certificate.privkey});
    ASSERT_TRUE(loaded) << loaded.error().one_line();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    constexpr int MOST_OPERATIONS = 100;  // a scenario that needs more has gone wrong
    for (const bool wss : {false, true}) {
        SCOPED_TRACE(wss ? "wss" : "ws");
        const Tls tls = wss ? Tls{*loaded, client_tls.get()} : Tls{};
        for (const Scenario& scenario : SCENARIOS) {
            SCOPED_TRACE(scenario.name);
            int fail_at = 0;
            for (; fail_at < MOST_OPERATIONS; ++fail_at) {
                SCOPED_TRACE("failing from operation " + std::to_string(fail_at));
                const auto run = run_failing(scenario, fail_at, tls);
                if (HasFailure()) return;
                if (!run.fault_reached) break;
            }
            EXPECT_LT(fail_at, MOST_OPERATIONS);
            EXPECT_GT(fail_at, 0) << "the scenario used its transport";
            std::printf("%s %s: %d operations, each failed in turn\n", wss ? "wss" : "ws", scenario.name, fail_at);
        }
    }
}

}  // namespace
}  // namespace qm
