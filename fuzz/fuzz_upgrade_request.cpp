// Reads arbitrary bytes as the HTTP upgrade request, the way the bridge does
// (same parser, same header limit, nothing allowed behind the request), then
// runs the acceptance check and the normalisation. A request that passes must
// come out normalised in place (same key, same target) and must then be
// answered with 101 by the WebSocket layer's own accept: that is the promise
// that a client never gets an HTTP error page from the bridge.
#include "upgrade_request.hpp"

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

std::string text_of(const UpgradeRequest& request) {
    std::string out = std::string(request.method_string()) + " " + std::string(request.target()) + " " +
                      std::to_string(request.version()) + "\n";
    for (const auto& field : request) out += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
    return out;
}

asio::io_context& context() {
    static asio::io_context instance;
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // The client's bytes, then end of stream.
    beast::test::stream client_side(context(), input);
    client_side.close_remote();
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(MAX_UPGRADE_HEADER_BYTES);
    error_code read_ec;
    http::read(client_side, buffer, parser, read_ec);
    if (read_ec || buffer.size() != 0) return 0;  // the bridge just closes

    UpgradeRequest request = parser.release();
    if (check_upgrade_request(request)) return 0;

    const std::string key(request[http::field::sec_websocket_key]);
    const std::string target(request.target());
    normalize_upgrade_request(request);

    if (request.version() != 11 || request.method() != http::verb::get) fail("request line changed", text_of(request));
    if (request[http::field::connection] != "upgrade" || request[http::field::upgrade] != "websocket")
        fail("upgrade fields not set", text_of(request));
    if (request.count(http::field::host) == 0) fail("no Host after normalising", text_of(request));
    if (request[http::field::sec_websocket_key] != key || request.target() != target)
        fail("key or target changed", text_of(request));

    // The layer's own accept, on an in-memory stream: it must answer 101.
    websocket::stream<beast::test::stream> ws(context());
    beast::test::stream peer(context());
    ws.next_layer().connect(peer);
    error_code accept_ec;
    ws.accept(request, accept_ec);
    const std::string response = peer.str();
    if (accept_ec) fail("layer refused a normalised request: " + accept_ec.message(), text_of(request) + response);
    if (response.rfind("HTTP/1.1 101 ", 0) != 0) fail("no 101 for a normalised request", text_of(request) + response);
    return 0;
}
