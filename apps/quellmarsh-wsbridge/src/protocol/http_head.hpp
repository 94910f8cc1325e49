#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <string_view>

namespace qm {

// The length of the request head in `received`, up to and including the
// blank line that ends it; 0 while that line has not arrived.
std::size_t request_head_length(std::string_view received);

struct RequestLine {
    std::string_view method;
    std::string_view target;
    int version = 0;  // HTTP/1.1 as 11
};

struct HeaderField {
    std::string_view name;
    std::string_view value;  // without surrounding blanks
};

// The lines of a whole request head, read in order. Faults are named with
// the usual parser words: "partial message", "bad method", "bad target",
// "bad version", "bad field", "bad value", "header limit exceeded".
class RequestHeadReader {
public:
    RequestHeadReader(std::string_view head, std::size_t max_fields);

    Result<RequestLine> request_line();
    // The next field; false at the end of the head.
    Result<bool> next_field(HeaderField& field);

private:
    std::string_view rest_;  // each line keeps its CRLF
    std::size_t fields_left_;
    bool complete_;
};

bool iequals(std::string_view a, std::string_view b);
// A character of an HTTP token (a field name, a parameter name).
bool is_tchar(char c);

// `s` without the spaces and tabs around it (HTTP's optional whitespace),
// a view into `s` even when nothing is left.
std::string_view trim_blanks(std::string_view s);

}  // namespace qm
