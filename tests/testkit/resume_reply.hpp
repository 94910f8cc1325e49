#pragma once

// The resume token a success reply hands out, read as a client would.

#include <optional>
#include <string>

namespace testkit {

// The reply's "resume" member; none when it has none.
inline std::optional<std::string> resume_token_of(const std::string& reply) {
    const std::string key = R"("resume":")";
    const auto at = reply.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + key.size();
    return reply.substr(start, reply.find('"', start) - start);
}

}  // namespace testkit
