#pragma once

// QPACK's static table: 99 fixed entries, indexes 0 to 98.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace qm::h3 {

struct StaticEntry {
    std::string_view name;
    std::string_view value;
};

std::span<const StaticEntry> qpack_static_table();

// The first entry with this name and value; the first with this name alone.
std::optional<std::size_t> static_index_of(std::string_view name, std::string_view value);
std::optional<std::size_t> static_index_of_name(std::string_view name);

}  // namespace qm::h3
