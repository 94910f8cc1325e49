/*
 * Builds chains of error messages and renders them on one line or as a multi-line report. The
 * chain is stored innermost first, so the rendering functions walk it from the back.
 */
#include "base/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <iterator>

namespace qm {

bool out_of_descriptors(const std::error_code& ec) {
    return ec.category() == std::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

Error Error::from(const std::error_code& ec) {
    const auto& cat = ec.category();
    // In both of these categories the value is an errno number, worth showing next to its text.
    if (cat == std::system_category() || cat == std::generic_category())
        return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
    return Error(ec.message());
}

Error Error::context(std::string outer) && {
    links_.push_back(std::move(outer));
    return std::move(*this);
}

Error Error::context(std::string outer) const& {
    // The copy takes the new link, so the original chain stays as it was.
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

std::vector<std::string> Error::messages() const {
    return {links_.rbegin(), links_.rend()};
}

std::string Error::one_line() const {
    std::string out;
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
        if (it != links_.rbegin()) out += ": ";
        out += *it;
    }
    return out;
}

namespace {
// Continuation lines of a message keep the indent of the line it starts on.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
    for (char c : text) {
        out += c;
        if (c == '\n') out += indent;
    }
}
}  // namespace

std::string Error::report() const {
    std::string out = "Error: ";
    append_indented(out, outermost(), "");
    if (links_.size() > 1) {
        out += "\n\nCaused by:";
        const std::size_t causes = links_.size() - 1;
        for (std::size_t i = 0; i < causes; ++i) {
            // With links {root, middle, outer}, causes is 2: i = 0 picks links_[1], middle, and i
            // = 1 picks links_[0], root.
            const std::string& cause = links_[causes - 1 - i];
            out += '\n';
            if (causes == 1) {
                out += "    ";
                append_indented(out, cause, "    ");
            } else {
                out += fmt::format("{:>5}: ", i);
                // Seven blanks match the number column: five places, a colon and a space.
                append_indented(out, cause, "       ");
            }
        }
    }
    out += '\n';
    return out;
}

}  // namespace qm
