// Reads arbitrary text as a ClientHello. Beyond the sanitizers it checks that
// every fault carries a position inside the text, that a record read once
// reads back the same from a canonical rewrite, and that the checks and the
// reply writer accept whatever the reader produced.
#include "protocol/handshake.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The views need not end in a NUL, so each is printed with its length as the precision. Output of
// a text still stops early at a NUL byte inside it.
[[noreturn]] void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(), static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

// " at line L column C" must name a byte boundary of `text`, within one line.
void check_position(std::string_view text, const std::string& message) {
    // Searches from the end, so that the same words occurring earlier in the message are not taken
    // for the position.
    const auto at = message.rfind(" at line ");
    if (at == std::string::npos) fail("fault without position", message);
    unsigned long long line = 0, column = 0;
    if (std::sscanf(message.c_str() + at, " at line %llu column %llu", &line, &column) != 2 || line == 0)
        fail("malformed position", message);
    std::size_t line_start = 0;
    for (unsigned long long l = 1; l < line; ++l) {
        const auto nl = text.find('\n', line_start);
        if (nl == std::string_view::npos) fail("line past the end", message);
        line_start = nl + 1;
    }
    // The subtraction cannot wrap: line_start is at most one past a newline that was found, hence
    // at most text.size().
    if (column > text.size() - line_start) fail("column past the end", message);
    // The column may point at the newline that ends the line, because the substring stops just
    // before it, but not beyond it.
    if (text.substr(line_start, column).find('\n') != std::string_view::npos) fail("column crosses a line", message);
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + '"';
}

void check_reply_is_clean(const std::string& json) {
    for (const char c : json)
        if (static_cast<unsigned char>(c) < 0x20) fail("raw control character in reply", json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto hello = qm::read_client_hello(text);
    // Reading "resume" only narrows what is accepted, and changes nothing else.
    if (auto resuming = qm::read_client_hello(text, qm::ResumeMember::read)) {
        if (!hello) fail("read with its resume token, refused without", text);
        // The token is dropped first, so that the comparison covers the other fields.
        resuming->resume.reset();
        if (!(*resuming == *hello)) fail("the resume token changed another field", text);
    }
    if (!hello) {
        const auto messages = hello.error().messages();
        if (messages.size() != 1) fail("fault with context", hello.error().one_line());
        check_position(text, messages.front());
        // The refusal is also sent through the reply writer, with a context added, since its text
        // may quote parts of the input.
        check_reply_is_clean(qm::to_json(qm::ServerHello::err(hello.error().context("parse handshake JSON").one_line())));
        return 0;
    }

    // An absent world port is written as null and must read back as absent, not as a number.
    const std::string world = hello->world_port ? std::to_string(*hello->world_port) : "null";
    // The same record as an object and as an array, where position alone names the field. Version
    // 1, host "a" and login port 7171 without a world port become [1,"a",7171,null].
    const std::string rewrites[] = {
        fmt::format(R"({{"world_port":{},"login_port":{},"host":{},"v":{}}})", world, hello->login_port,
                    quote(hello->host), hello->v),
        fmt::format("[{},{},{},{}]", hello->v, quote(hello->host), hello->login_port, world),
    };
    for (const auto& rewrite : rewrites) {
        const auto again = qm::read_client_hello(rewrite);
        if (!again) fail("rewrite not readable", again.error().one_line());
        if (!(*again == *hello)) fail("rewrite reads differently", rewrite);
    }

    // The extreme offsets push the derived world port far out of range. A refusal is fine here;
    // only what validate_hello accepts is checked further.
    for (const std::int32_t offset : {1, 0, -1, INT_MAX, INT_MIN}) {
        const auto ports = qm::validate_hello(*hello, offset);
        if (!ports) continue;
        if (ports->login_port != hello->login_port || hello->v != qm::PROTOCOL_VERSION || hello->host.empty() ||
            hello->login_port == 0)
            fail("check passed what it should refuse", text);
        // A world port given by the client wins and the offset is ignored; otherwise it is the
        // login port plus the offset, so 7171 with -1 gives 7170. The sum is taken in 64 bits
        // because 7171 + INT_MAX would overflow an int.
        if (hello->world_port ? ports->world_port != *hello->world_port
                              : ports->world_port != std::int64_t{hello->login_port} + offset)
            fail("wrong world port", text);
        check_reply_is_clean(qm::to_json(qm::ServerHello::ok(hello->host, ports->login_port, ports->world_port)));
    }
    return 0;
}
