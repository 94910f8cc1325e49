#pragma once

// Field sections without a dynamic table (our capacity is 0): the static
// table, literals, and Huffman-coded strings on input.

#include "http3/h3_error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::h3 {

struct Field {
    std::string name;
    std::string value;
    friend bool operator==(const Field&, const Field&) = default;
};

struct FieldView {
    std::string_view name;
    std::string_view value;
};

struct QpackLimits {
    std::size_t max_bytes = 8 * 1024;  // names and values together, after Huffman decoding
    std::size_t max_fields = 64;
};

// One whole field section (a HEADERS payload). A Required Insert Count other
// than 0, a dynamic-table or post-base reference, a static index past the
// table, a bad Huffman string or a bound passed: QPACK_DECOMPRESSION_FAILED
// (a bound passed: H3_EXCESSIVE_LOAD). Names come out as they were sent.
Outcome<std::vector<Field>> decode_field_section(std::span<const std::uint8_t> input, QpackLimits limits = {});

// A field section for `fields`, in order: a static-table reference where name
// and value match an entry, a name reference where only the name does, a
// literal with a literal name otherwise; no Huffman coding.
std::vector<std::uint8_t> encode_field_section(std::span<const FieldView> fields);

// The peer's QPACK encoder stream (type 0x02) or decoder stream (0x03),
// after its stream type. With a table capacity of 0 nothing may be inserted:
// the encoder stream may only set the capacity to 0; the decoder stream may
// only cancel streams (we never reference the table, so there is nothing to
// acknowledge and no insert count to increase).
class QpackStreamReader {
public:
    enum class Stream : std::uint8_t { encoder, decoder };
    explicit QpackStreamReader(Stream stream) : stream_(stream) {}

    // Takes all of `input`; the fault (QPACK_ENCODER_STREAM_ERROR or
    // QPACK_DECODER_STREAM_ERROR) at the first instruction refused, after
    // which the reader is done and repeats it.
    std::optional<Fault> read(std::span<const std::uint8_t> input);

private:
    Stream stream_;
    bool in_instruction_ = false;  // an instruction's integer cut by the end of a read
    std::uint8_t prefix_bits_ = 0;
    std::uint8_t opcode_ = 0;
    std::uint64_t value_ = 0;
    std::uint8_t shift_ = 0;
    std::optional<Fault> fault_;
};

}  // namespace qm::h3
