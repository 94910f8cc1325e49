#include "app/accept_loop.hpp"

#include "base/fresh_socket.hpp"
#include "base/log.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace qm {

namespace {

// Taken in one go before the worker turns to its other events: a flood of
// connections must not hold up the relaying of those already open.
constexpr int ACCEPT_BATCH = 32;

void summarise_accept_failures(std::uint64_t held_back) {
    QM_WARN("suppressed {} more accept failures", held_back);
}

// How a connection refused for the limit on open connections ends, and the
// summary of those held back.
struct LimitRefusal {
    std::uint32_t limit;
    void operator()(std::uint64_t held_back) const {
        QM_INFO("suppressed {} more refused connections: too many connections (limit {})", held_back, limit);
    }
};

// The next connection in the backlog as a socket of this worker's, or
// why there is none. A connection that its client gave up before it was
// taken is no failure and is passed over.
error_code accept_one(WorkerListener& listener, TcpSocket& socket, tcp::endpoint& peer) {
    for (;;) {
        socklen_t length = static_cast<socklen_t>(peer.capacity());
        const int fd = ::accept4(listener.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            peer.resize(length);
            return adopt_fresh(socket, peer.protocol(), fd);
        }
        if (errno != EINTR && errno != ECONNABORTED && errno != EPROTO)
            return error_code(errno, boost::system::system_category());
    }
}

}  // namespace

Awaitable<void> accept_connections(std::shared_ptr<WorkerListener> listener, LoopData& loop,
                                   AcceptShared& accepting) {
    ConnectionCounters& counters = loop.metrics;
    const SharedState& shared = loop.shared;
    int taken = 0;
    for (;;) {
        TcpSocket socket(listener->get_executor());
        tcp::endpoint peer;
        if (const auto ec = accept_one(*listener, socket, peer)) {
            if (ec == asio::error::would_block) {
                taken = 0;
                co_await listener->async_wait(tcp::acceptor::wait_read, use_tuple);
                // Closed by a stop: what waits in the backlog goes with it.
                if (!listener->is_open()) co_return;
                continue;
            }
            counters.accept_errors.add();
            // A client can make accepting fail at will, by taking every descriptor.
            accepting.failures.warn([&ec] { QM_WARN("accept failed: {}", to_error(ec).one_line()); },
                                    summarise_accept_failures);
            if (AcceptPause::needed_after(ec)) co_await loop.accept_pause->wait();
            if (!listener->is_open()) co_return;
            continue;
        }
        accepting.failures.summarise_when_due(summarise_accept_failures);
        // Summaries that a flood which has stopped left due.
        if (shared.limit) accepting.refusals.summarise_when_due(LimitRefusal{shared.limit->limit()});
        if (shared.per_address) log_due_refusal_summaries(*shared.address_refusals, shared.per_address->limit());
        if (shared.limit && !shared.limit->try_take()) {
            counters.refused_by_limit.add();
            const LimitRefusal refusal{shared.limit->limit()};
            const auto write = [&] {
                QM_PEER_INFO(log::Peer{endpoint_text(peer)}, "connection ended: too many connections (limit {})",
                             refusal.limit);
            };
            accepting.refusals.warn(write, refusal);
        } else {
            // The certificate of the moment: a reload may have replaced it.
            std::shared_ptr<const TlsServerContext> tls;
            if (accepting.certificates) tls = accepting.certificates->current();
            spawn_connection(std::move(socket), peer, loop, std::move(tls));
        }
        if (++taken == ACCEPT_BATCH) {
            taken = 0;
            co_await asio::post(listener->get_executor(), use_tuple);
            if (!listener->is_open()) co_return;
        }
    }
}

}  // namespace qm
