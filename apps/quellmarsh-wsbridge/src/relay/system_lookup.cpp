/*
 * Resolves a name by blocking in getaddrinfo and copies the answer, in order, into asio addresses;
 * a failure becomes an Error with readable text.
 */
#include "relay/system_lookup.hpp"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace qm {

namespace {

std::string lookup_error_text(int code, int saved_errno) {
    // Only EAI_SYSTEM leaves its cause in errno; other codes have their own text.
    if (code == EAI_SYSTEM) return to_error(error_code(saved_errno, boost::system::system_category())).one_line();
    return gai_strerror(code);
}

}  // namespace

LookupResult system_lookup(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing an address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (code != 0) return Error(lookup_error_text(code, errno));
    // Frees the list even if a push_back throws.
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
            // The scope id names the interface a link-local address needs.
            addresses.push_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id));
        }
    }
    return addresses;
}

}  // namespace qm
