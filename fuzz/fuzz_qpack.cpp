// QPACK input: field sections within their bounds, re-encoded and decoded
// again to the same fields; the encoder and decoder instruction streams
// answering alike whole, cut in two, or one byte at a time.
#include "http3/qpack.hpp"

#include "h3_fuzz.hpp"

#include <vector>

namespace {

using namespace qm::h3;

// Returns the first fault, or nothing if all the bytes were accepted. Reading stops at that fault,
// so every way of cutting the input is judged by the same first failure.
std::optional<Fault> read_stream(QpackStreamReader::Stream stream, std::initializer_list<std::span<const std::uint8_t>> reads,
                                 bool bytewise) {
    QpackStreamReader reader(stream);
    std::optional<Fault> fault;
    for (const auto read : reads) {
        if (!bytewise) {
            if (!fault) fault = reader.read(read);
            continue;
        }
        for (std::size_t i = 0; i < read.size() && !fault; ++i) fault = reader.read(read.subspan(i, 1));
    }
    // An empty read gives the reader nothing new to judge, so it must answer with the fault it
    // already reported.
    if (fault && reader.read({}) != fault) fuzz::fail("a failed instruction reader forgot its fault");
    return fault;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [bytes, choice] = fuzz::take_choice(data, size);
    // Bit 0 picks instruction streams over field sections, bit 1 the stream, and the upper six
    // bits the cut. A choice of 0x0B reads the encoder stream, cut after 2 bytes if there are that
    // many.
    if (choice & 1) {
        const auto stream = choice & 2 ? QpackStreamReader::Stream::encoder : QpackStreamReader::Stream::decoder;
        const auto [first, second] = fuzz::cut(bytes, static_cast<std::uint8_t>(choice >> 2));
        const auto whole = read_stream(stream, {bytes}, false);
        if (read_stream(stream, {first, second}, false) != whole) fuzz::fail("a cut changed the instruction stream's answer");
        if (read_stream(stream, {bytes}, true) != whole) fuzz::fail("byte-at-a-time reads changed the answer");
        return 0;
    }

    const QpackLimits limits{.max_bytes = 2048, .max_fields = 32};
    const auto decoded = decode_field_section(bytes, limits);
    if (!decoded) {
        // Malformed input and exceeded limits are the two reasons for refusal allowed here; any
        // other code is reported.
        if (decoded.failure().code != ErrorCode::qpack_decompression_failed &&
            decoded.failure().code != ErrorCode::excessive_load)
            fuzz::fail("a field section refused with an unexpected code");
        return 0;
    }
    std::size_t total = 0;
    std::vector<FieldView> views;
    for (const auto& field : *decoded) {
        // Counts name and value bytes alone, with no overhead per field: ":path" with "/" adds 6.
        total += field.name.size() + field.value.size();
        views.push_back({field.name, field.value});
    }
    if (decoded->size() > limits.max_fields || total > limits.max_bytes) fuzz::fail("a bound passed");

    // The same limits apply again, so fields that fitted the first time must not be refused after
    // re-encoding.
    const auto again = decode_field_section(encode_field_section(views), limits);
    if (!again || *again != *decoded) fuzz::fail("encode(decode(s)) does not decode to the same fields");
    return 0;
}
