#pragma once

// The JSON mechanics under the ClientHello reader: a byte cursor over the
// whole message with the few primitives that record needs (strings, numbers,
// the three literals, skipping an ignored value) and fault messages that end
// in " at line L column C". There is no value tree: the record reader in
// handshake.cpp drives the cursor field by field.

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::json {

// Set when reading failed, empty when it went well. Result<void> would do,
// but its success value allocates, once per scalar of a skipped value.
using Fault = std::optional<Error>;

// A number as written: integral when it has no fraction and no exponent.
// An integer literal that fits neither u64 nor i64 is taken as floating
// point, which keeps its magnitude and sign instead of wrapping; -0 is the
// integer 0.
struct Number {
    enum class Kind { unsigned_integer, negative_integer, floating_point };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t unsigned_value = 0;  // unsigned_integer
    std::int64_t negative_value = 0;   // negative_integer, always < 0
    double floating_value = 0;         // floating_point, always finite
};

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Skips JSON whitespace; then the next byte, not consumed, or none at the end.
    std::optional<char> peek();
    void advance() { ++pos_; }

    // The cursor is on the opening quote. Decodes escapes and surrogate pairs.
    Result<std::string> read_string();
    // The cursor is on '-' or a digit.
    Result<Number> read_number();
    // The cursor is on the first letter of true, false or null; `word` is the whole word.
    Fault read_literal(std::string_view word);
    // Skips one value of any kind and depth, checking it against the JSON
    // grammar only (nothing is decoded or converted). Iterative: nesting costs
    // one bit of heap per level, never stack.
    Fault skip_value();

    // Reads the value at the cursor only to name it in
    // "invalid type: <found>, expected <expected>". Scalars are consumed, an
    // array or object is not; a syntax fault inside the value wins.
    Error invalid_type(std::string_view expected);

    // A fault positioned after the bytes consumed so far.
    Error fault(std::string_view message) const;
    // A fault that blames the next byte: it counts as consumed.
    Error fault_at_next(std::string_view message) const;

private:
    Fault scan_string(std::string* out);  // null `out`: check only
    Fault scan_hex4(std::uint16_t& unit);
    struct Lexeme;
    Result<Lexeme> scan_number();
    Fault skip_scalar(char first);
    Fault skip_key_and_colon();
    Error fault_at(std::size_t index, std::string_view message) const;

    std::string_view text_;
    std::size_t pos_ = 0;
};

// Shortest text that reads back as the same double, always with a '.' or an exponent.
std::string format_floating(double value);

}  // namespace qm::json
