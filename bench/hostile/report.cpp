/*
 * Keeps result rows in declaration order, each a dash until set replaces it; an undeclared name is
 * appended at the end.
 */
#include "report.hpp"

namespace hostile {

Report::Report(std::vector<std::string> measurements) {
    for (auto& m : measurements) rows_.emplace_back(std::move(m), "—");
}

void Report::set(const std::string& measurement, std::string value) {
    for (auto& [name, cell] : rows_)
        if (name == measurement) {
            cell = std::move(value);
            return;
        }
    rows_.emplace_back(measurement, std::move(value));
}

}  // namespace hostile
