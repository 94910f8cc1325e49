#include "relay/resolve.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <vector>

namespace qm {

// A lookup's answer on its way to the connection's thread, where alone it is
// touched.
struct LookupWait {
    explicit LookupWait(const Executor& executor) : done(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;  // cancelled when the answer is in, or the wait abandoned
    SharedAnswer answer;
    bool abandoned = false;
    std::optional<Error> reason;  // why it was abandoned, if said
};

void PendingLookup::abandon(std::optional<Error> reason) {
    if (!wait_ || wait_->abandoned) return;
    wait_->abandoned = true;
    wait_->reason = std::move(reason);
    wait_->done.cancel();
}

std::optional<asio::ip::address> literal_address(const std::string& host, std::uint16_t login_port) {
    if (auto literal = SocketAddress::parse(fmt::format("{}:{}", host, login_port))) return to_address(*literal);
    return std::nullopt;
}

Awaitable<Result<asio::ip::address>> resolve_host(const Resolver& resolver, std::string host,
                                                  std::uint16_t login_port, PendingLookup* pending) {
    if (auto literal = literal_address(host, login_port)) co_return *literal;

    const auto executor = co_await asio::this_coro::executor;
    auto wait = std::make_shared<LookupWait>(executor);
    HostLookups& lookups =
        resolver.hosts_file && resolver.hosts_file->lists(host) ? *resolver.listed_lookups : *resolver.lookups;
    // An unbracketed IPv6 host that is no literal reaches the resolver whole.
    auto waiter = lookups.wait_for(host, std::to_string(login_port), executor,
                                             [weak = std::weak_ptr<LookupWait>(wait)](SharedAnswer answer) {
                                                 const auto wait = weak.lock();
                                                 if (!wait) return;
                                                 wait->answer = std::move(answer);
                                                 wait->done.cancel();
                                             });
    if (pending) pending->wait_ = wait;
    while (!wait->answer && !wait->abandoned) co_await wait->done.async_wait(use_tuple);
    if (pending) pending->wait_.reset();
    if (wait->abandoned) {
        if (wait->reason) co_return std::move(*wait->reason);
        // The host in a link of its own, so that a log line that cuts a long one keeps the reason.
        co_return Error("lookup abandoned").context(fmt::format("resolve host {}", host));
    }

    const auto& found = *wait->answer;
    if (!found) co_return found.error().context(fmt::format("resolve host {}", host));
    const auto& addresses = *found;
    if (addresses.empty()) co_return Error(fmt::format("DNS returned no addresses for {}", host));
    for (const auto& address : addresses)
        if (address.is_v4()) co_return address;
    co_return addresses.front();
}

}  // namespace qm
