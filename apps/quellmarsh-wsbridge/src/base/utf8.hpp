#pragma once

#include <string_view>

namespace qm {

// Rejects overlong forms, surrogates and code points past U+10FFFF.
bool valid_utf8(std::string_view text);

}  // namespace qm
