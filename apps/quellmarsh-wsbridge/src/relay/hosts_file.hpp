#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace qm {

// The names a hosts file gives addresses to, canonical names and aliases
// alike, in lower case: the resolver matches them without regard to case.
// A line whose first field is no IP address lists nothing, as for the
// resolver; '#' starts a comment.
std::unordered_set<std::string> names_in_hosts_file(std::string_view text);

// A name as the set above holds it.
std::string hosts_file_key(std::string_view name);

}  // namespace qm
