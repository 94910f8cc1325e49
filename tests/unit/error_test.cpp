/*
 * Checks how a chained error is rendered as a multi-line report, as one joined line and as a list
 * of messages, and what text a std::error_code turns into. The tests build their chains innermost
 * cause first through one helper, while the rendered forms read outermost first, so expected
 * values appear in reverse of the input.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cerrno>
#include <future>

namespace qm {
namespace {

// The first string becomes the root and each later one is wrapped around it, so {"root", "middle",
// "outer"} ends with "outer" outermost. The list must not be empty, since front() needs an
// element.
Error chain(std::vector<std::string> innermost_first) {
    Error error(innermost_first.front());
    for (std::size_t i = 1; i < innermost_first.size(); ++i) error = std::move(error).context(innermost_first[i]);
    return error;
}

TEST(ErrorReport, LayoutDependsOnTheNumberOfCauses) {
    struct Case {
        std::vector<std::string> innermost_first;
        std::string report;
    };
    const Case cases[] = {
        {{"alone"}, "Error: alone\n"},
        {{"Address already in use (os error 98)", "bind 0.0.0.0:8080"},
         "Error: bind 0.0.0.0:8080\n\nCaused by:\n    Address already in use (os error 98)\n"},
        {{"root", "middle", "outer"}, "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n"},
        // Continuation lines stay under the text of their own cause.
        {{"root\nmore", "middle", "outer"}, "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n       more\n"},
        {{"root\nmore", "outer"}, "Error: outer\n\nCaused by:\n    root\n    more\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chain(c.innermost_first).report(), c.report);
    }

    // Past ten causes the numbers stay right-aligned in five columns.
    std::vector<std::string> many{"c0"};
    // Twelve messages, c0 to c11, make c11 the headline and leave eleven causes numbered 0 to 10.
    // So c1 gets 9 and c0 gets 10, the step from one digit to two.
    for (int i = 1; i <= 11; ++i) many.push_back(fmt::format("c{}", i));
    const std::string report = chain(many).report();
    EXPECT_NE(report.find("\n    9: c1\n   10: c0\n"), std::string::npos) << report;
}

TEST(ErrorChain, OneLineJoinsOutermostFirst) {
    const Error error = chain({"connection refused", "ws read", "[1.2.3.4:5] forward"});
    EXPECT_EQ(error.one_line(), "[1.2.3.4:5] forward: ws read: connection refused");
    EXPECT_EQ(error.outermost(), "[1.2.3.4:5] forward");
    EXPECT_EQ(error.messages(), (std::vector<std::string>{"[1.2.3.4:5] forward", "ws read", "connection refused"}));

    // The const overload leaves the original untouched.
    const Error wrapped = error.context("outer");
    EXPECT_EQ(error.messages().size(), 3u);
    EXPECT_EQ(wrapped.messages().front(), "outer");
}

TEST(ErrorChain, SystemErrorsCarryTheirNumber) {
    EXPECT_EQ(Error::from(std::error_code(EADDRINUSE, std::system_category())).one_line(),
              "Address already in use (os error 98)");
    EXPECT_EQ(Error::from(std::make_error_code(std::errc::connection_refused)).one_line(),
              "Connection refused (os error 111)");
    // The future category holds library codes, not operating system numbers, so the message stays
    // without an "(os error N)" suffix.
    EXPECT_EQ(Error::from(std::make_error_code(std::future_errc::no_state)).one_line(),
              std::make_error_code(std::future_errc::no_state).message());
}

}  // namespace
}  // namespace qm
