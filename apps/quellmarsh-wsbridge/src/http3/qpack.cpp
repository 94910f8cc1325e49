/*
 * Turns a field section into owned name and value strings, and a list of fields back into bytes,
 * using static entries and literals alone. Decoding is one pass: the section prefix comes first,
 * then field lines until the input runs out, with each helper cutting what it read off the front
 * of `input_`. Names and values draw on one byte budget, `used_`, wherever they come from. The
 * first fault ends the pass and the fields read so far are dropped.
 */
#include "http3/qpack.hpp"

#include "http3/huffman.hpp"
#include "http3/prefix_integer.hpp"
#include "http3/qpack_static_table.hpp"

namespace qm::h3 {

namespace {

Fault decompression(std::string_view reason) { return Fault{ErrorCode::qpack_decompression_failed, reason}; }
Fault excessive(std::string_view reason) { return Fault{ErrorCode::excessive_load, reason}; }

// Reads the field section from the front, field line by field line.
class SectionDecoder {
public:
    SectionDecoder(std::span<const std::uint8_t> input, QpackLimits limits) : input_(input), limits_(limits) {}

    Outcome<std::vector<Field>> run() {
        if (auto fault = prefix()) return *fault;
        std::vector<Field> fields;
        while (!input_.empty()) {
            // Checked before the line is read: with the default of 64, a section of exactly 64
            // fields passes and a 65th is refused unread. A section that ends after its prefix
            // gives an empty list.
            if (fields.size() == limits_.max_fields) return excessive("too many fields");
            Field field;
            if (auto fault = line(field)) return *fault;
            fields.push_back(std::move(field));
        }
        return fields;
    }

private:
    std::optional<Fault> prefix() {
        const auto required_insert_count = integer(8);
        if (!required_insert_count) return decompression("field section prefix cut short");
        if (required_insert_count->value != 0) return decompression("field section refers to the dynamic table");
        if (input_.empty()) return decompression("field section prefix cut short");
        // The sign shares its byte with the delta, so it has to be taken before integer(7) moves
        // `input_` past that byte.
        const bool negative = (input_[0] & 0x80) != 0;
        const auto delta_base = integer(7);
        if (!delta_base) return decompression("field section prefix cut short");
        // With no insert required the base is 0 less the delta: below 0 when negative.
        if (negative) return decompression("negative base");
        return std::nullopt;
    }

    // Tells the line's form from the highest set bit of its first byte, so the tests must stay in
    // this order: 0xcf is an indexed line although its lower bits are set too. The byte is only
    // looked at here; the integer readers consume it. The caller ensures that `input_` is not
    // empty.
    std::optional<Fault> line(Field& field) {
        const std::uint8_t first = input_[0];
        if (first & 0x80) {
            // Indexed field line.
            if ((first & 0x40) == 0) return decompression("dynamic table reference");
            const auto entry = static_entry(6);
            if (!entry) return decompression("static index past the table");
            return assign(field, entry->name, entry->value);
        }
        if (first & 0x40) {
            // Literal field line with name reference.
            if ((first & 0x10) == 0) return decompression("dynamic table reference");
            const auto entry = static_entry(4);
            if (!entry) return decompression("static index past the table");
            // The name costs its full length although only an index was sent, so a short input
            // cannot expand past `max_bytes` through repeated references.
            if (auto fault = account(entry->name.size())) return fault;
            field.name = entry->name;
            return string(7, field.value);
        }
        // The 0x10 bit of this form is not looked at. The 0x08 bit is the name's Huffman flag,
        // which leaves 3 bits for its length.
        if (first & 0x20) {
            // Literal field line with literal name.
            if (auto fault = string(3, field.name)) return fault;
            return string(7, field.value);
        }
        return decompression("post-base reference");
    }

    std::optional<StaticEntry> static_entry(int prefix_bits) {
        const auto index = integer(prefix_bits);
        const auto table = qpack_static_table();
        // An index cut short gives none just as one past the table does, so callers report both
        // alike. The bound also makes the narrowing cast below lossless.
        if (!index || index->value >= table.size()) return std::nullopt;
        return table[static_cast<std::size_t>(index->value)];
    }

    std::optional<Fault> assign(Field& field, std::string_view name, std::string_view value) {
        if (auto fault = account(name.size() + value.size())) return fault;
        field.name = name;
        field.value = value;
        return std::nullopt;
    }

    // A string literal: its Huffman flag is the bit above its length's prefix.
    std::optional<Fault> string(int prefix_bits, std::string& to) {
        if (input_.empty()) return decompression("field line cut short");
        const bool huffman = (input_[0] >> prefix_bits) & 1u;
        const auto length = integer(prefix_bits);
        // Compared after integer() has removed the length's own bytes, so `input_.size()` is what
        // can still belong to the string.
        if (!length || length->value > input_.size()) return decompression("string cut short");
        const auto bytes = input_.first(static_cast<std::size_t>(length->value));
        input_ = input_.subspan(bytes.size());
        if (!huffman) {
            if (auto fault = account(bytes.size())) return fault;
            to.assign(bytes.begin(), bytes.end());
            return std::nullopt;
        }
        // The decoded size is unknown beforehand, so the decoder gets the rest of the budget as
        // its limit and the charge follows. This relies on `to` being empty on entry, since the
        // limit and the charge both count its whole size; run() makes a new Field for each line.
        switch (huffman_decode(bytes, to, limits_.max_bytes - used_)) {
            case HuffmanResult::ok: used_ += to.size(); return std::nullopt;
            case HuffmanResult::invalid: return decompression("bad Huffman string");
            case HuffmanResult::too_long: return excessive("field section too large");
        }
        return decompression("bad Huffman string");
    }

    // `used_` never passes `max_bytes`, so the subtraction cannot wrap, whereas adding first could
    // overflow. With 8000 of 8192 bytes used, 192 more pass and 193 do not.
    std::optional<Fault> account(std::size_t bytes) {
        if (bytes > limits_.max_bytes - used_) return excessive("field section too large");
        used_ += bytes;
        return std::nullopt;
    }

    std::optional<PrefixInteger> integer(int prefix_bits) {
        auto value = read_prefix_integer(input_, prefix_bits);
        if (value) input_ = input_.subspan(value->size);
        return value;
    }

    std::span<const std::uint8_t> input_;
    QpackLimits limits_;
    std::size_t used_ = 0;
};

void append_string(std::vector<std::uint8_t>& out, int prefix_bits, std::uint8_t flags, std::string_view text) {
    append_prefix_integer(out, flags, prefix_bits, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

Outcome<std::vector<Field>> decode_field_section(std::span<const std::uint8_t> input, QpackLimits limits) {
    return SectionDecoder(input, limits).run();
}

std::vector<std::uint8_t> encode_field_section(std::span<const FieldView> fields) {
    std::vector<std::uint8_t> out{0x00, 0x00};  // no insert required, base 0
    // The full match is tried first as the shortest form: `:method` with `CONNECT` is entry 15 and
    // becomes the single byte 0xcf. The flag bytes used here have to agree with the bits that
    // line() tests.
    for (const auto& field : fields) {
        if (const auto index = static_index_of(field.name, field.value)) {
            append_prefix_integer(out, 0xc0, 6, *index);
        } else if (const auto name = static_index_of_name(field.name)) {
            append_prefix_integer(out, 0x50, 4, *name);
            append_string(out, 7, 0x00, field.value);
        } else {
            append_string(out, 3, 0x20, field.name);
            append_string(out, 7, 0x00, field.value);
        }
    }
    return out;
}

}  // namespace qm::h3
