// The parsers that face operators and scrapers: an --allow-target value, an
// --allow-origin value (and the Origin header judged against it), and the
// metrics listener's request head. The first byte picks which one reads the
// rest. Each accepted value must keep the invariants the policies rely on.
#include "metrics/metrics_request.hpp"
#include "policy/destination_policy.hpp"
#include "policy/origin_policy.hpp"
#include "protocol/http_head.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace qm;

[[noreturn]] void fail(std::string_view what, std::string_view input) {
    std::fprintf(stderr, "%.*s\ninput: %.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(input.size()), input.data());
    std::abort();
}

// A rule must allow its own network address at both ends of its port range,
// as itself and (for IPv4) as the IPv4-mapped IPv6 address, and keep no host
// bits that would make it match nothing.
void check_target(std::string_view text) {
    const auto rule = TargetRule::parse(text);
    if (!rule) return;
    const unsigned size = rule->network.is_v6 ? 16 : 4;
    if (rule->network.length > size * 8) fail("prefix longer than the address", text);
    if (rule->first_port > rule->last_port) fail("empty port range accepted", text);
    for (unsigned bit = rule->network.length; bit < 128; ++bit)
        if (rule->network.address[bit / 8] & (0x80u >> (bit % 8))) fail("host bits kept", text);

    const DestinationPolicy policy({*rule});
    const std::span<const std::uint8_t> own(rule->network.address.data(), size);
    if (!policy.allows(own, rule->first_port, rule->last_port)) fail("rule refuses its own address", text);
    if (!rule->network.is_v6) {
        std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        std::copy(own.begin(), own.end(), mapped.begin() + 12);
        if (!policy.allows(mapped, rule->first_port, rule->last_port)) fail("mapped address judged apart", text);
    }
    if (rule->first_port > 0 && policy.allows(own, rule->first_port - 1, rule->first_port))
        fail("port below the range allowed", text);
    if (rule->last_port < 65535 && policy.allows(own, rule->last_port, rule->last_port + 1))
        fail("port above the range allowed", text);
}

// An origin compares in one normal form: parsing its own serialisation gives
// it back, and the policy built from it allows the value as written and in
// upper case.
void check_origin(std::string_view text) {
    const auto origin = Origin::parse(text);
    if (!origin) return;
    const auto is_lower = [](const std::string& s) {
        return std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    };
    if (!is_lower(origin->scheme) || !is_lower(origin->host)) fail("origin not in lower case", text);
    if (origin->port != 0) {
        const auto again = Origin::parse(fmt::format("{}://{}:{}", origin->scheme, origin->host, origin->port));
        if (!again || *again != *origin) fail("serialised origin reads differently", text);
    }
    const OriginPolicy policy({*origin});
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    if (!policy.allows(text) || !policy.allows(upper)) fail("origin refused by its own policy", text);
}

// The head as the listener would pass it on (up to its blank line, or
// whatever arrived), and the response to it: a status that matches the
// route, and a Content-Length that matches the body it carries.
void check_metrics_request(std::string_view received) {
    if (received.size() > MAX_METRICS_REQUEST_BYTES) return;
    const auto length = request_head_length(received);
    const std::string_view head = length ? received.substr(0, length) : received;
    const auto route = route_metrics_request(head);
    const bool probe = route == MetricsRoute::health || route == MetricsRoute::readiness;
    const bool served = route == MetricsRoute::metrics || route == MetricsRoute::certificate_hashes || probe;
    if (served && !head.starts_with("GET ") && !head.starts_with("HEAD "))
        fail("a route served for another method", received);

    const std::string_view body = "# body\n";
    const std::string response = probe ? probe_response(true, head, body) : metrics_response(route, head, body);
    const auto end = response.find("\r\n\r\n");
    if (end == std::string::npos) fail("response without its blank line", received);
    const std::string_view status = served                             ? "HTTP/1.1 200 "
                                    : route == MetricsRoute::not_found ? "HTTP/1.1 404 "
                                                                       : "HTTP/1.1 400 ";
    if (!response.starts_with(status)) fail("status does not match the route", received);
    const auto field = response.find("Content-Length: ");
    if (field == std::string::npos || field > end) fail("no Content-Length", received);
    const auto declared = std::stoul(response.substr(field + 16));
    const auto carried = response.size() - end - 4;
    if (head.starts_with("HEAD ") ? carried != 0 : carried != declared) fail("body and Content-Length disagree", received);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: check_target(rest); break;
        case 1: check_origin(rest); break;
        default: check_metrics_request(rest); break;
    }
    return 0;
}
