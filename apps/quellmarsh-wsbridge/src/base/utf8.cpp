/*
 * Decodes and checks UTF-8 strictly, with valid_utf8 stepping through a string by the lengths
 * decode_utf8 returns.
 */
#include "base/utf8.hpp"

namespace qm {

std::optional<Utf8Char> decode_utf8(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(s[0]);
    if (lead < 0x80) return Utf8Char{lead, 1};
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The smallest code point that needs this length. C0 AF decodes to 0x2F, below the two-byte
    // minimum of 0x80, and is refused as overlong.
    std::uint32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        len = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // Keeps the loop below from reading past the end of a truncated sequence.
    if (s.size() < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto cont = static_cast<unsigned char>(s[k]);
        if ((cont & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (cont & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Utf8Char{cp, len};
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // A shortcut for ASCII; decode_utf8 would accept the same byte with length 1.
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const auto c = decode_utf8(s.substr(i));
        if (!c) return false;
        i += c->length;
    }
    return true;
}

}  // namespace qm
