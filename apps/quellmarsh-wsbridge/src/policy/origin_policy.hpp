#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A serialised origin ("https://game.example.com", "http://localhost:8000"),
// kept in the form two origins compare in: scheme and host in lower case,
// the port always written out (0 where a scheme has no default and none is given).
struct Origin {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;

    static Result<Origin> parse(std::string_view text);

    friend bool operator==(const Origin&, const Origin&) = default;
};

// Which web pages may open connections: any when no origin is given, else
// only requests without an Origin header or with one of the given origins.
class OriginPolicy {
public:
    OriginPolicy() = default;
    explicit OriginPolicy(std::vector<Origin> allowed) : allowed_(std::move(allowed)) {}

    bool restricts() const { return !allowed_.empty(); }
    // `header` is the request's Origin value as sent; one that is not a
    // serialised origin ("null", say) matches none.
    bool allows(std::string_view header) const;

private:
    std::vector<Origin> allowed_;
};

}  // namespace qm
