/*
 * Derives the 28-character handshake answer by hashing the client's key followed by the fixed GUID
 * and encoding the digest as Base64.
 */
#include "websocket/accept_key.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <string>

namespace qm::ws {

AcceptKey accept_key(std::string_view client_key) {
    static constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string input;
    input.reserve(client_key.size() + GUID.size());
    input.append(client_key).append(GUID);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(input.data(), input.size(), digest, &digest_size, EVP_sha1(), nullptr);

    // 20 bytes encode to 28 characters, plus the NUL that EVP_EncodeBlock adds.
    unsigned char text[29];
    // SHA-1 gives 20 bytes: six groups of three and a padded rest make 7 * 4 = 28 characters.
    EVP_EncodeBlock(text, digest, static_cast<int>(digest_size));
    AcceptKey out;
    // Copies 28 of the 29 bytes, leaving the NUL behind.
    std::copy_n(text, out.size(), out.begin());
    return out;
}

}  // namespace qm::ws
