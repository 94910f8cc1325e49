/*
 * Writes the upgrade request as plain text, inserting the caller's fields unchecked, and computes
 * the accept digest by hashing with SHA-1 and encoding through base64().
 */
#include "testkit/ws_upgrade.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace testkit {

std::string upgrade_request(const UpgradeRequest& request) {
    std::string text = "GET ";
    text += request.target;
    text += " HTTP/1.1\r\nHost: ";
    text += request.host;
    text += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    text += request.key;
    text += "\r\nSec-WebSocket-Version: 13\r\n";
    text += request.extra_headers;
    return text + "\r\n";
}

std::string accept_digest(std::string_view key) {
    // The GUID is fixed by RFC 6455. The key is hashed as the text sent, not decoded first.
    const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    return base64(digest, sizeof digest);
}

std::string base64(const void* bytes, std::size_t size) {
    // Every three bytes, or part of three, become four characters: a 20-byte digest needs 28, plus
    // one for the NUL that the resize below cuts off.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');  // EVP_EncodeBlock writes a NUL
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        static_cast<const unsigned char*>(bytes), static_cast<int>(size));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace testkit
