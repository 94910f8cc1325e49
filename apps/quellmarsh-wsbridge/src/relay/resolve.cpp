#include "relay/resolve.hpp"

#include <fmt/format.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace qm {

namespace {

std::string lookup_error_text(int code, int saved_errno) {
    if (code == EAI_SYSTEM) return to_error(error_code(saved_errno, boost::system::system_category())).one_line();
    return gai_strerror(code);
}

}  // namespace

LookupResult system_lookup(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (code != 0) return Error(lookup_error_text(code, errno));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);

    std::vector<asio::ip::address> addresses;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            addresses.push_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (ai->ai_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
            addresses.push_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id));
        }
    }
    return addresses;
}

// A lookup's answer on its way back from the blocking pool to the
// connection's thread, where alone it is touched.
struct LookupWait {
    explicit LookupWait(const Executor& executor) : done(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;  // cancelled when the answer is in, or the wait abandoned
    std::optional<LookupResult> answer;
    bool abandoned = false;
};

void PendingLookup::abandon() {
    if (!wait_) return;
    wait_->abandoned = true;
    wait_->done.cancel();
}

Awaitable<Result<asio::ip::address>> resolve_host(const Resolver& resolver, std::string host,
                                                  std::uint16_t login_port, PendingLookup* pending) {
    const std::string joined = fmt::format("{}:{}", host, login_port);
    if (auto literal = SocketAddress::parse(joined)) co_return to_address(*literal);

    auto wait = std::make_shared<LookupWait>(co_await asio::this_coro::executor);
    // Cut at the last colon, so an unbracketed IPv6 host reaches the resolver whole.
    const auto colon = joined.rfind(':');
    asio::post(*resolver.pool, [wait, lookup = resolver.lookup, name = joined.substr(0, colon),
                                port = joined.substr(colon + 1)] {
        auto answer = lookup(name, port);
        asio::post(wait->done.get_executor(), [wait, answer = std::move(answer)]() mutable {
            if (wait->abandoned) return;
            wait->answer = std::move(answer);
            wait->done.cancel();
        });
    });
    if (pending) pending->wait_ = wait;
    while (!wait->answer && !wait->abandoned) co_await wait->done.async_wait(use_tuple);
    if (pending) pending->wait_.reset();
    // The host in a link of its own, so that a log line that cuts a long one keeps the reason.
    if (!wait->answer) co_return Error("lookup abandoned").context(fmt::format("resolve host {}", host));

    auto& found = *wait->answer;
    if (!found) co_return std::move(found).error().context(fmt::format("resolve host {}", host));
    const auto& addresses = *found;
    if (addresses.empty()) co_return Error(fmt::format("DNS returned no addresses for {}", host));
    for (const auto& address : addresses)
        if (address.is_v4()) co_return address;
    co_return addresses.front();
}

}  // namespace qm
