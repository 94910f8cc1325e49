#pragma once

// The client's side of the WebSocket upgrade: the request a browser sends,
// and the accept digest its 101 must carry.

#include <cstddef>
#include <string>
#include <string_view>

namespace testkit {

// The key of RFC 6455's example; its accept digest is s3pPLMBiTxaQ9kYGzzhZRbK+xOo=.
inline constexpr std::string_view SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ==";

struct UpgradeRequest {
    std::string_view target = "/";
    std::string_view host = "x";
    std::string_view key = SAMPLE_KEY;
    // Whole "Name: value\r\n" lines, sent as they are before the blank line.
    std::string_view extra_headers = {};
};
std::string upgrade_request(const UpgradeRequest& request = {});

// Sec-WebSocket-Accept for `key`: base64 of the SHA-1 of the key and the GUID.
std::string accept_digest(std::string_view key);

std::string base64(const void* bytes, std::size_t size);

}  // namespace testkit
