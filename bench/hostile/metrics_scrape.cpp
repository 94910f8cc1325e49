/*
 * Sends one HTTP request to a loopback port and picks single values out of the text that comes
 * back. scrape_metrics gathers bytes until the peer closes, and turns a BenchError into the
 * failure text of its result, so a caller tests body and reads failure when there is none. sample
 * needs no connection: it searches the body line by line.
 */
#include "metrics_scrape.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace hostile {

Scrape scrape_metrics(std::uint16_t port, milliseconds timeout) {
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    Scrape out;
    try {
        auto fd = connect_tcp("127.0.0.1", port, timeout);
        // Connection: close has the server end its answer by closing, which the loop below takes
        // as the end; no length header is read.
        send_all(fd.get(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", deadline);
        std::string response;
        char buf[65536];
        for (;;) {
            pollfd p{fd.get(), POLLIN, 0};
            const auto left = left_until(deadline);
            // Bytes received so far are dropped when time runs out: body is set only after the
            // peer has closed.
            if (left.count() == 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
                out.failure = "no answer in " + duration_text(timeout.count() / 1e3);
                break;
            }
            const auto n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
            // Poll may report data that is gone by the time of the read, so these two go back to
            // waiting under the same deadline.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n < 0) {
                out.failure = "connection reset";
                break;
            }
            if (n == 0) {
                if (response.starts_with("HTTP/1.1 200"))
                    out.body = response.substr(response.find("\r\n\r\n") + 4);
                else
                    out.failure = response.empty() ? "closed with no answer"
                                                   : "answered " + response.substr(0, response.find('\r'));
                break;
            }
            response.append(buf, static_cast<std::size_t>(n));
        }
    } catch (const BenchError& e) {
        out.failure = e.what();
    }
    out.seconds = seconds_since(start);
    return out;
}

std::optional<double> sample(std::string_view body, std::string_view series) {
    std::size_t at = 0;
    while (at < body.size()) {
        const auto end = body.find('\n', at);
        const auto line = body.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // The space must follow directly: "foo" matches "foo 3" and yields 3, but neither
        // "foo_total 3" nor "foo{a="b"} 3".
        if (line.starts_with(series) && line.size() > series.size() && line[series.size()] == ' ')
            return std::strtod(std::string(line.substr(series.size() + 1)).c_str(), nullptr);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace hostile
