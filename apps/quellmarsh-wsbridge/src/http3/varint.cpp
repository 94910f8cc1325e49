/*
 * Encodes and decodes variable-length integers, from a single span or across several reads. Both
 * directions use the first byte's top two bits as the length. VarintReader tries read_varint on
 * the input first and falls back to gathering bytes in bytes_, which it hands to the same decoder
 * once complete.
 */
#include "http3/varint.hpp"

namespace qm::h3 {

std::optional<Varint> read_varint(std::span<const std::uint8_t> input) {
    if (input.empty()) return std::nullopt;
    // The shift turns the top two bits 0 to 3 into 1, 2, 4 or 8 bytes: 0x40 >> 6 is 1, so two
    // bytes.
    const std::size_t size = std::size_t{1} << (input[0] >> 6);
    if (input.size() < size) return std::nullopt;
    std::uint64_t value = input[0] & 0x3f;
    for (std::size_t i = 1; i < size; ++i) value = (value << 8) | input[i];
    return Varint{value, size};
}

std::size_t varint_size(std::uint64_t value) {
    if (value < (1u << 6)) return 1;
    if (value < (1u << 14)) return 2;
    if (value < (std::uint64_t{1} << 30)) return 4;
    if (value <= MAX_VARINT) return 8;
    return 0;
}

std::size_t write_varint(std::uint64_t value, std::span<std::uint8_t> out) {
    const std::size_t size = varint_size(value);
    if (size == 0 || out.size() < size) return 0;
    for (std::size_t i = size; i-- > 0;) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
    // Indexed by size, so just entries 1, 2, 4 and 8 are reached. The OR is enough because
    // varint_size chose a size that leaves those two bits clear.
    static constexpr std::uint8_t length_bits[] = {0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0x00, 0x00, 0xc0};
    out[0] |= length_bits[size];
    return size;
}

// A value over MAX_VARINT gives size 0 and appends nothing.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    std::array<std::uint8_t, MAX_VARINT_BYTES> bytes{};
    const std::size_t size = write_varint(value, bytes);
    out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

std::optional<std::uint64_t> VarintReader::next(std::span<const std::uint8_t>& input) {
    if (held_ == 0) {
        // The common case: the whole integer lies in this read.
        if (auto whole = read_varint(input)) {
            input = input.subspan(whole->size);
            return whole->value;
        }
    }
    while (!input.empty()) {
        // A partial integer uses up the whole input, so the next call must resume here.
        bytes_[held_++] = input.front();
        input = input.subspan(1);
        const std::size_t size = std::size_t{1} << (bytes_[0] >> 6);
        if (held_ == size) {
            held_ = 0;
            return read_varint(std::span<const std::uint8_t>(bytes_.data(), size))->value;
        }
    }
    return std::nullopt;
}

}  // namespace qm::h3
