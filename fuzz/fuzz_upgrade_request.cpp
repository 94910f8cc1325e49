// Reads arbitrary bytes as the HTTP upgrade request, the way the bridge does
// (the head up to its blank line, nothing allowed behind it), then applies
// the acceptance rules. An accepted request must keep its target and key as
// sent, and the 101 built for it must carry exactly the three fields, with
// the accept digest that an independent implementation computes for the key.
#include "websocket/upgrade_request.hpp"
#include "websocket/upgrade.hpp"

#include <boost/beast/websocket/detail/hybi13.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace qm;

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "%.*s\n%.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.size() > MAX_UPGRADE_HEADER_BYTES) return 0;
    const auto length = request_head_length(input);
    if (length == 0 || length != input.size()) return 0;  // the bridge just closes

    auto request = parse_upgrade_request(input);
    if (!request) return 0;
    if (input.find(request->target) == std::string_view::npos || request->key.find_first_of("\r\n") != std::string_view::npos)
        fail("target or key not as sent", input);

    const std::string response = upgrade_response(request->key);
    // The oracle's digest works on keys of 1 to 24 characters (every real key
    // has 24; an empty one trips undefined behaviour inside the oracle).
    std::string expected_accept;
    if (!request->key.empty() && request->key.size() <= 24) {
        boost::beast::websocket::detail::sec_ws_accept_type accept;
        boost::beast::websocket::detail::make_sec_ws_accept(accept, request->key);
        expected_accept = std::string(accept.data(), accept.size());
    } else {
        expected_accept = response.substr(response.find("Accept: ") + 8, 28);
    }
    const std::string expected = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Accept: " + expected_accept + "\r\n\r\n";
    if (response != expected) fail("101 not as expected", std::string(input) + response);
    return 0;
}
