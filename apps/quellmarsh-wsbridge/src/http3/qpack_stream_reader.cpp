/*
 * Checks a peer's QPACK encoder or decoder stream byte by byte, so an instruction may be split
 * between reads at any point. The first byte picks the instruction and starts its integer;
 * continuation bytes extend it until one has a clear top bit. That progress lives in the members,
 * and a fault, once stored, answers every later call.
 */
#include "http3/prefix_integer.hpp"
#include "http3/qpack.hpp"

namespace qm::h3 {

namespace {

// What an instruction's first byte says: refused at once, or an integer to
// read and then judge.
enum : std::uint8_t { set_capacity, stream_cancellation };

}  // namespace

std::optional<Fault> QpackStreamReader::read(std::span<const std::uint8_t> input) {
    if (fault_) return fault_;
    const ErrorCode code =
        stream_ == Stream::encoder ? ErrorCode::qpack_encoder_stream_error : ErrorCode::qpack_decoder_stream_error;
    const auto fail = [&](std::string_view reason) {
        fault_ = Fault{code, reason};
        return fault_;
    };
    for (const std::uint8_t byte : input) {
        if (!in_instruction_) {
            if (stream_ == Stream::encoder) {
                if (byte & 0x80) return fail("insert with a name reference, and our table holds nothing");
                if (byte & 0x40) return fail("insert with a literal name, and our table holds nothing");
                if ((byte & 0x20) == 0) return fail("duplicate, and our table holds nothing");
                opcode_ = set_capacity;
                prefix_bits_ = 5;
            } else {
                if (byte & 0x80) return fail("section acknowledgment, and no section referred to the table");
                if ((byte & 0x40) == 0) return fail("insert count increment, and nothing was inserted");
                opcode_ = stream_cancellation;
                prefix_bits_ = 6;
            }
            const std::uint8_t max_prefix = static_cast<std::uint8_t>((1u << prefix_bits_) - 1);
            value_ = byte & max_prefix;
            shift_ = 0;
            // A prefix of all ones means more bytes follow: 0x20 is a complete capacity of 0,
            // while 0x3f waits for the next byte.
            in_instruction_ = value_ == max_prefix;
        } else {
            // Allows eight continuation bytes, which keeps `value_` far from wrapping.
            if (shift_ > 55) return fail("integer too large");
            value_ += std::uint64_t{byte & 0x7fu} << shift_;
            shift_ = static_cast<std::uint8_t>(shift_ + 7);
            in_instruction_ = (byte & 0x80) != 0;
        }
        // Judged only once the integer is complete, perhaps in a later read. A cancelled stream's
        // ID is read just to find where the instruction ends.
        if (!in_instruction_ && opcode_ == set_capacity && value_ != 0)
            return fail("dynamic table capacity above our maximum of 0");
    }
    return std::nullopt;
}

}  // namespace qm::h3
