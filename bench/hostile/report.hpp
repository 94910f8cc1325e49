// The figures one scenario measured, as (measurement, value) rows in a fixed
// order: rows are declared before the scenario runs, so that a binary that
// fails part-way still lines up with the others in the table.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace hostile {

class Report {
public:
    explicit Report(std::vector<std::string> measurements);
    void set(const std::string& measurement, std::string value);
    const std::vector<std::pair<std::string, std::string>>& rows() const { return rows_; }

private:
    std::vector<std::pair<std::string, std::string>> rows_;
};

}  // namespace hostile
