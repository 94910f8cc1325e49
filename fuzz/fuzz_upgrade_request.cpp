// Reads arbitrary bytes as the HTTP upgrade request, the way the bridge does
// (the head up to its blank line, nothing allowed behind it), then applies
// the acceptance rules. An accepted request must keep its target and key as
// sent, and the WebSocket layer's own accept must then answer it with 101:
// that is the promise that a client never gets an HTTP error page from the
// bridge.
#include "ws_upgrade.hpp"

#include <boost/beast/_experimental/test/stream.hpp>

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

asio::io_context& context() {
    static asio::io_context instance;
    return instance;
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
    if (request->key.size() > 24) return 0;  // refused before the layer sees it

    // The layer's own accept, on an in-memory stream: it must answer 101.
    websocket::stream<beast::test::stream> ws(context());
    beast::test::stream peer(context());
    ws.next_layer().connect(peer);
    error_code accept_ec;
    ws.accept(layer_request(*request), accept_ec);
    const std::string response = peer.str();
    if (accept_ec) fail("layer refused an accepted request: " + accept_ec.message(), std::string(input) + response);
    if (response.rfind("HTTP/1.1 101 ", 0) != 0) fail("no 101 for an accepted request", std::string(input) + response);
    return 0;
}
