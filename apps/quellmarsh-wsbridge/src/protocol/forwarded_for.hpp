#pragma once

// The client address that a chain of HTTP proxies reports in X-Forwarded-For
// or Forwarded, read from the right: each proxy appends the address it saw,
// so only the entries that trusted proxies appended can be believed.

#include "base/error.hpp"
#include "base/socket_address.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qm {

// The address one proxy saw its client at.
struct ForwardedNode {
    SocketAddress address;  // port 0 when the entry names none
    bool has_port = false;

    friend bool operator==(const ForwardedNode&, const ForwardedNode&) = default;
};

struct ForwardedEntry {
    std::string_view text;  // the entry as written, blanks around it trimmed
    std::optional<ForwardedNode> node;  // none: not an address the walk can use
    std::string_view problem;           // why not (static storage)
};

// The entries of every X-Forwarded-For line in order or, when there is none,
// of every Forwarded line (one per element). Each line is a list of its own;
// an empty line or list element is an entry that cannot be read.
//
// X-Forwarded-For: IPv4 ("192.0.2.1"), IPv6 bare ("2001:db8::1") or in
// brackets ("[2001:db8::1]"); a port may follow an IPv4 address or a
// bracketed IPv6 one ("192.0.2.1:4711", "[2001:db8::1]:4711"), as some
// proxies write them.
// Forwarded: the for= parameter (name in any case) of each element, a token
// or a quoted string; IPv6 only in brackets, an optional port of up to five
// digits or an obfuscated one ("_abc"). "unknown" and obfuscated nodes
// ("_hidden") are not addresses. An element without for=, with it twice or
// with a syntax fault cannot be read.
std::vector<ForwardedEntry> forwarding_entries(std::span<const std::string_view> x_forwarded_for,
                                               std::span<const std::string_view> forwarded);

// The client: walking from the right, the first entry whose address
// `is_trusted` refuses, or the leftmost when it accepts them all. An entry
// that cannot be read ends the walk with an error that shows it (escaped and
// cut short), as does a request with neither header.
Result<ForwardedNode> forwarded_client(std::span<const std::string_view> x_forwarded_for,
                                       std::span<const std::string_view> forwarded,
                                       const std::function<bool(const SocketAddress&)>& is_trusted);

}  // namespace qm
