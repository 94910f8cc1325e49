#pragma once

// Facts about YAML manifests, read by a Python snippet with PyYAML.

#include "../e2e/tool.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace deploy {

// What `program` (after `import glob, yaml`) prints as lines "fact:KEY VALUE",
// by key; a failure of the snippet fails the test.
inline std::multimap<std::string, std::string> manifest_facts(const std::string& program) {
    const auto result = run_tool({"/usr/bin/python3", "-c", "import glob, yaml\n" + program});
    EXPECT_TRUE(result.ok()) << result.err;
    std::multimap<std::string, std::string> facts;
    std::istringstream lines(result.err);
    for (std::string line; std::getline(lines, line);)
        if (const auto space = line.find(' '); line.starts_with("fact:") && space != std::string::npos)
            facts.emplace(line.substr(5, space - 5), line.substr(space + 1));
    return facts;
}

}  // namespace deploy
