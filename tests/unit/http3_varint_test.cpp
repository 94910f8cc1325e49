/*
 * Tests the variable-length integers in both directions: one-shot reading from a span, writing
 * into a fixed buffer or onto a byte vector, and the stateful VarintReader that gathers a value
 * over several reads. The top two bits of the first byte give the length, so a truncated value can
 * be recognised from its first byte on. Failure is an empty result when reading and a size of 0
 * when writing.
 */
#include "http3/varint.hpp"

#include "http3_bytes.hpp"

#include <gtest/gtest.h>

namespace qm::h3 {
namespace {

using test::Bytes;
using test::hex;

struct Sample {
    const char* encoded;
    std::uint64_t value;
};

// The examples of RFC 9000 A.1, the last one a two-byte form of a one-byte value.
constexpr Sample rfc_samples[] = {
    {"c2197c5eff14e88c", 151288809941952652u},
    {"9d7f3e7d", 494878333},
    {"7bbd", 15293},
    {"25", 37},
    {"4025", 37},
};

TEST(Http3Varint, ReadsTheRfcExamples) {
    for (const auto& sample : rfc_samples) {
        const Bytes encoded = hex(sample.encoded);
        const auto read = read_varint(encoded);
        ASSERT_TRUE(read) << sample.encoded;
        EXPECT_EQ(read->value, sample.value) << sample.encoded;
        // The size comes from the encoding, not the value: 4025 and 25 both read as 37 but take
        // two bytes and one.
        EXPECT_EQ(read->size, encoded.size()) << sample.encoded;
        // Cut anywhere short of its length, it is not there yet.
        for (std::size_t n = 0; n < encoded.size(); ++n)
            EXPECT_FALSE(read_varint(std::span(encoded).first(n))) << sample.encoded << " cut at " << n;
    }
}

TEST(Http3Varint, WritesTheShortestFormAndReadsItBack) {
    struct Case {
        std::uint64_t value;
        std::size_t size;
    };
    // The values sit on both sides of each width's limit: 6 bits hold up to 63, 14 up to 16383, 30
    // up to 2^30 - 1 and 62 up to MAX_VARINT.
    const Case cases[] = {{0, 1},          {63, 1},         {64, 2}, {16383, 2}, {16384, 4}, {(1u << 30) - 1, 4},
                          {1u << 30, 8}, {MAX_VARINT, 8}, {15293, 2}, {494878333, 4}};
    for (const auto& c : cases) {
        std::array<std::uint8_t, MAX_VARINT_BYTES> out{};
        ASSERT_EQ(write_varint(c.value, out), c.size) << c.value;
        EXPECT_EQ(varint_size(c.value), c.size);
        // Reads from the whole buffer, zero padding included, so the reader has to stop at the
        // encoded length by itself.
        const auto read = read_varint(out);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->value, c.value);
        EXPECT_EQ(read->size, c.size);
        Bytes appended;
        append_varint(appended, c.value);
        EXPECT_EQ(appended, Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.size)));
    }
    std::array<std::uint8_t, MAX_VARINT_BYTES> out{};
    EXPECT_EQ(write_varint(15293, out), 2u);
    // 15293 is 0x3bbd, and the two-byte marker 0x4000 makes it 7bbd.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), hex("7bbd"));
}

TEST(Http3Varint, RefusesWhatCannotBeWritten) {
    std::array<std::uint8_t, MAX_VARINT_BYTES> out{};
    EXPECT_EQ(varint_size(MAX_VARINT + 1), 0u);
    EXPECT_EQ(write_varint(MAX_VARINT + 1, out), 0u);
    // 16384 needs four bytes and gets room for three; it must fail whole rather than leave a
    // partial value behind.
    EXPECT_EQ(write_varint(16384, std::span(out).first(3)), 0u);
    EXPECT_EQ(out, (std::array<std::uint8_t, MAX_VARINT_BYTES>{})) << "nothing written";
}

TEST(Http3Varint, ReaderGathersIntegersAcrossEveryCut) {
    const Bytes stream = hex("c2197c5eff14e88c 9d7f3e7d 7bbd 25 4025");
    const std::vector<std::uint64_t> expected{151288809941952652u, 494878333, 15293, 37, 37};
    for (const auto& reads : test::splits(stream)) {
        VarintReader reader;
        std::vector<std::uint64_t> got;
        for (auto read : reads) {
            // One read may hold several integers or just a piece of one. The loop ends because
            // next consumes bytes from the span, including those of an unfinished value, which it
            // keeps inside the reader.
            while (!read.empty())
                if (const auto value = reader.next(read)) got.push_back(*value);
        }
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(reader.partial());
    }
    VarintReader reader;
    // Four of the first value's eight bytes: all are taken, no value comes out, and partial()
    // reports the rest as outstanding.
    std::span<const std::uint8_t> half(stream.data(), 4);
    EXPECT_FALSE(reader.next(half));
    EXPECT_TRUE(half.empty());
    EXPECT_TRUE(reader.partial());
}

}  // namespace
}  // namespace qm::h3
