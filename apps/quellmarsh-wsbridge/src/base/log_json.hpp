#pragma once

// JSON log lines: one object per record, for collectors that read fields
// rather than patterns.

#include <string>
#include <string_view>

namespace qm::log {

// Appends `text` as the body of a JSON string: quotation mark, backslash
// and control characters escaped, the rest as it is. Its bytes must be
// UTF-8, as log text is once append_escaped has shown it.
void append_json_string(std::string& out, std::string_view text);

}  // namespace qm::log
