#include "relay/hosts_file.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace qm {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next blank-separated field of `line`, taken off its front; empty at the end.
std::string_view next_field(std::string_view& line) {
    const auto start = std::find_if_not(line.begin(), line.end(), is_blank);
    const auto end = std::find_if(start, line.end(), is_blank);
    const std::string_view field(start, end);
    line.remove_prefix(static_cast<std::size_t>(end - line.begin()));
    return field;
}

bool is_address(std::string_view field) {
    std::array<char, 64> text{};
    if (field.size() >= text.size()) return false;
    std::copy(field.begin(), field.end(), text.begin());
    std::array<unsigned char, 16> bytes{};
    return ::inet_pton(AF_INET, text.data(), bytes.data()) == 1 || ::inet_pton(AF_INET6, text.data(), bytes.data()) == 1;
}

}  // namespace

std::string hosts_file_key(std::string_view name) {
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::unordered_set<std::string> names_in_hosts_file(std::string_view text) {
    std::unordered_set<std::string> names;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        line = line.substr(0, line.find('#'));
        if (!is_address(next_field(line))) continue;
        for (auto name = next_field(line); !name.empty(); name = next_field(line)) names.insert(hosts_file_key(name));
    }
    return names;
}

}  // namespace qm
