#include "metrics/metrics_server.hpp"

#include "base/accept_pause.hpp"
#include "base/log.hpp"
#include "base/repeated_warning.hpp"
#include "base/spare_descriptor.hpp"
#include "metrics/loop_health.hpp"
#include "metrics/metrics_request.hpp"
#include "protocol/http_head.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <iterator>
#include <memory>

namespace qm {

namespace {

// A scrape that has not sent its request by then is given up.
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(10);
// A worker's loop that takes longer to run a task is stuck: well within a
// prober's usual timeout, and far beyond any one step of a connection.
constexpr auto WORKER_ANSWER_BOUND = std::chrono::milliseconds(1000);

using asio::experimental::awaitable_operators::operator||;

void summarise_accept_failures(std::uint64_t held_back) {
    QM_WARN("suppressed {} more metrics accept failures", held_back);
}

// The request head, or empty when the client went or took too long; the
// bytes read so far when it is too long to be one.
asio::awaitable<std::string> read_head(tcp::socket& socket) {
    std::string received(MAX_METRICS_REQUEST_BYTES, '\0');
    std::size_t size = 0;
    while (size < received.size()) {
        auto [ec, n] =
            co_await socket.async_read_some(asio::buffer(received.data() + size, received.size() - size),
                                            asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::string();
        size += n;
        // Looks at all the bytes so far, since a head may arrive split over several reads; bytes
        // after its end are cut off.
        if (const auto length = request_head_length(std::string_view(received.data(), size))) {
            received.resize(length);
            co_return received;
        }
    }
    received.resize(size);
    co_return received;
}

asio::awaitable<std::string> health_response(std::string_view head, std::span<asio::io_context* const> workers) {
    const auto silent = co_await loops_not_answering(workers, WORKER_ANSWER_BOUND);
    if (silent.empty()) co_return probe_response(true, head, fmt::format("ok: {} workers answered\n", workers.size()));
    std::string body = fmt::format("not answering within {} ms:", WORKER_ANSWER_BOUND.count());
    for (const auto worker : silent) fmt::format_to(std::back_inserter(body), " worker {}", worker);
    body += '\n';
    co_return probe_response(false, head, body);
}

asio::awaitable<std::string> response_to(std::string_view head, const SnapshotSource& snapshot,
                                         const ProbeSources& probes,
                                         const CertificateHashesSource& certificate_hashes) {
    const auto route = route_metrics_request(head);
    switch (route) {
        case MetricsRoute::metrics: co_return metrics_response(route, head, render_metrics(snapshot()));
        case MetricsRoute::health: co_return co_await health_response(head, probes.workers);
        case MetricsRoute::readiness:
            if (probes.ready()) co_return probe_response(true, head, "ready\n");
            co_return probe_response(false, head, "stopping\n");
        case MetricsRoute::certificate_hashes:
            if (certificate_hashes)
                if (const auto json = certificate_hashes()) co_return metrics_response(route, head, *json);
            co_return metrics_response(MetricsRoute::not_found, head, {});
        case MetricsRoute::not_found:
        case MetricsRoute::bad_request: break;
    }
    co_return metrics_response(route, head, {});
}

asio::awaitable<void> answer(tcp::socket socket, SnapshotSource snapshot, ProbeSources probes,
                             std::shared_ptr<SpareDescriptor> spare, CertificateHashesSource certificate_hashes) {
    // The connection's descriptor goes back to the spare however the scrape ends.
    struct TakeBack {
        tcp::socket& socket;
        SpareDescriptor& spare;
        ~TakeBack() {
            error_code ec;
            const int descriptor = socket.release(ec);
            if (!ec) spare.take_back_in_place_of(descriptor);
        }
    } take_back{socket, *spare};
    asio::steady_timer deadline(socket.get_executor(), REQUEST_TIMEOUT);
    auto read = co_await (read_head(socket) || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (read.index() != 0) co_return;
    const std::string head = std::get<0>(std::move(read));
    if (head.empty()) co_return;

    const std::string response = co_await response_to(head, snapshot, probes, certificate_hashes);
    // A scraper that went early is no error of ours.
    co_await asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> serve_metrics(tcp::acceptor acceptor, SnapshotSource snapshot, ProbeSources probes,
                                    std::shared_ptr<SpareDescriptor> spare,
                                    CertificateHashesSource certificate_hashes) {
    RepeatedWarning warnings;
    // Out of descriptors is when the descriptor figures matter most, so a
    // scrape is answered even then, on a descriptor held back for it (its
    // figures are read through descriptors held open). Any thread that makes
    // a descriptor (a worker's accept, a UDP socket, a lookup) may take the
    // spare's number between our close and our accept: that scrape then
    // waits for a free descriptor, as every scrape did before, and the spare
    // is taken back with it.
    // So that the accept on the spare's descriptor returns when the client has gone.
    error_code ignored;
    acceptor.non_blocking(true, ignored);
    for (;;) {
        spare->take_back();
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec && out_of_descriptors(ec) && spare->release()) {
            acceptor.accept(socket, ec);
            if (ec) spare->take_back();
            // The client went before it was taken: nothing failed.
            if (ec == asio::error::would_block) continue;
        }
        if (ec) {
            warn_repeated(
                warnings, [failure = ec] { QM_WARN("metrics accept failed: {}", to_error(failure).one_line()); },
                summarise_accept_failures);
            if (AcceptPause::needed_after(ec)) {
                asio::steady_timer pause(acceptor.get_executor(), AcceptPause::LONGEST);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            continue;
        }
        summarise_when_due(warnings, summarise_accept_failures);
        asio::co_spawn(acceptor.get_executor(),
                       answer(std::move(socket), snapshot, probes, spare, certificate_hashes), asio::detached);
    }
}

}  // namespace qm
