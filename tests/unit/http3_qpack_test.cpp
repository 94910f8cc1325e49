/*
 * Checks QPACK with no dynamic table, from its Huffman strings and static table up to whole field
 * sections and the two QPACK streams. Decoding is held against known bytes, against malformed
 * input and against the limits on size and count; encoding is held against exact bytes and then
 * read back by the decoder. A field section that refers to the dynamic table must fail, and so
 * must a stream instruction that would need one. Failures carry the error code that the connection
 * would be closed with, so the tests compare codes and not just success.
 */
#include "http3/huffman.hpp"
#include "http3/qpack.hpp"
#include "http3/qpack_static_table.hpp"

#include "http3_bytes.hpp"

#include <gtest/gtest.h>

namespace qm::h3 {
namespace {

using test::Bytes;
using test::cat;
using test::hex;

// The limit of 1000 is far above these texts, so only the decoding is tried here. An empty string
// is valid and decodes to nothing.
TEST(Http3Huffman, DecodesTheRfcExamples) {
    // RFC 7541 C.4 and C.6.
    struct Case {
        const char* coded;
        const char* text;
    };
    const Case cases[] = {
        {"f1e3 c2e5 f23a 6ba0 ab90 f4ff", "www.example.com"},
        {"a8eb 1064 9cbf", "no-cache"},
        {"25a8 49e9 5ba9 7d7f", "custom-key"},
        {"25a8 49e9 5bb8 e8b4 bf", "custom-value"},
        {"6402", "302"},
        {"aec3 771a 4b", "private"},
        {"d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff", "Mon, 21 Oct 2013 20:13:21 GMT"},
        {"9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3", "https://www.example.com"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(huffman_decode(hex(c.coded), text, 1000), HuffmanResult::ok) << c.text;
        EXPECT_EQ(text, c.text);
    }
}

TEST(Http3Huffman, DecodesEveryByteValue) {
    // Bytes 0x00 to 0xff in order, coded by the table of RFC 7541 Appendix B
    // (583 bytes, the last padded with ones).
    const Bytes coded = hex(
        "ffc7fffd8fffffe2fffffe3fffffe4fffffe5fffffe6fffffe7fffffe8ffffea"
        "fffffff3fffffa7fffffabffffffdfffffebfffffecfffffedfffffeefffffef"
        "ffffff0ffffff1ffffff2fffffffbfffffcffffffd3fffffd7fffffdbfffffdf"
        "fffffe3fffffe7fffffebfffffed4fe3f9ffaffcabf1febfafefe7fdfd2cbb00"
        "089969b71d79fb9f7fff20ffbff3ff50ddbd7f061c58f265cd9f469d5af66ddd"
        "bf871e5f9cff7ff7fffc3ff9ffe45fff4719242cb34e6e9d68a6a3d7dac426de"
        "fe3cfaf7fffbfe7ffbffdffffffcfffe6ffff4bfff9ffffa3fffd3ffff53fffd"
        "5ffffb3fffeb7fffdaffffb7ffff73fffeeffffdeffffebffffbfffffd9ffffd"
        "bfffebffffe0ffffeeffffc3ffff8bffff1ffffe4fffee7fffb1ffff97fffd9f"
        "fffcdffff9fffffbffffdafffeeffff4ffffb7fffee7fffe8ffffd3fffdeffff"
        "d5fffeeffffbdffffe1fffdfffff7fffff5ffffecffff07fff87fffe0ffff17f"
        "ffedffff87ffff77fffeffffeaffff8bfffe3ffff93ffff87fffcbffff37ffff"
        "1fffff83ffffe1fffebfffe3ffff3fffff2ffffa3ffffd9fffff17ffffc7ffff"
        "f27ffffdefffffbffffff2fffff8fffffb7fff97fff8fffffe6fffffc1fffff8"
        "7ffffe7fffffc5ffffe5fffe4ffff2fffffd1fffff4ffffffefffffe3fffffc9"
        "fffff97fffb3ffffcffffb7fffcdffff4ffff9ffffd1ffffcffffeaffffaffff"
        "fddffffeffffff4fffff5fffffabffffa7ffffd7fffff9bffffecfffffb7ffff"
        "f3fffffe8fffffd3fffffabfffff5fffffff7ffffecfffffdbfffffbbfffff7f"
        "fffff0fffffbbf");
    // Makes sure that the long literal was copied whole, before a decoding failure could be blamed
    // on the decoder.
    ASSERT_EQ(coded.size(), 583u);
    std::string text;
    // The limit equals the length of the result, so this also shows that a string of exactly the
    // allowed size passes.
    ASSERT_EQ(huffman_decode(coded, text, 256), HuffmanResult::ok);
    ASSERT_EQ(text.size(), 256u);
    // The cast matters where char is signed: there 0x80 and above would turn negative and not
    // equal i.
    for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(static_cast<std::uint8_t>(text[i]), i);

    // 0x0a (30 bits) then 0x00 (13 bits), padded with five ones.
    text.clear();
    // 30 + 13 + 5 bits fill the six bytes. The expected string is given its length, 2, as it would
    // otherwise stop at the zero byte.
    ASSERT_EQ(huffman_decode(hex("ffff fff3 ff1f"), text, 10), HuffmanResult::ok);
    EXPECT_EQ(text, std::string("\x0a\x00", 2));
}

// Padding must be ones and shorter than eight bits, and the end-of-string code, 30 ones, may not
// occur at all. So "ff" fails although its bits are right, and "ffff ffff" holds the whole code.
TEST(Http3Huffman, RefusesBadStrings) {
    struct Case {
        const char* name;
        const char* coded;
        HuffmanResult result;
        std::size_t max = 100;
    };
    const Case cases[] = {
        {"the end-of-string code inside", "ffff ffff", HuffmanResult::invalid},
        {"padding of eight bits", "f1e3 c2e5 f23a 6ba0 ab90 f4ff ff", HuffmanResult::invalid},
        {"a whole byte of padding", "ff", HuffmanResult::invalid},
        {"'&', then a whole byte of padding", "f8ff", HuffmanResult::invalid},
        {"padding of zeros", "18", HuffmanResult::invalid},  // 'a' (00011) then 000
        {"padding in part zero", "1e", HuffmanResult::invalid},  // 'a' then 110
        {"longer than allowed", "f1e3 c2e5 f23a 6ba0 ab90 f4ff", HuffmanResult::too_long, 14},
    };
    for (const auto& c : cases) {
        std::string text;
        EXPECT_EQ(huffman_decode(hex(c.coded), text, c.max), c.result) << c.name;
        // Even a refused string must not have grown past the limit, which is what bounds the
        // memory that bad input can take.
        EXPECT_LE(text.size(), c.max);
    }
    std::string text;
    // The counterpart to 18 and 1e above: the same 00011 for 'a', but with 111 behind it.
    EXPECT_EQ(huffman_decode(hex("1f"), text, 14), HuffmanResult::ok) << "'a' and three ones of padding";
    EXPECT_EQ(text, "a");
}

// The indices are part of the wire format, so a missing or misplaced entry would change the
// meaning of those after it. Samples from the start, middle and end catch such a shift.
TEST(Http3QpackStaticTable, HoldsAllNinetyNineEntries) {
    const auto table = qpack_static_table();
    ASSERT_EQ(table.size(), 99u);
    EXPECT_EQ(table[0].name, ":authority");
    EXPECT_EQ(table[15].value, "CONNECT");
    EXPECT_EQ(table[25].value, "200");
    EXPECT_EQ(table[72].name, "accept-language");
    EXPECT_EQ(table[90].name, "origin");
    EXPECT_EQ(table[98].value, "sameorigin");
    EXPECT_EQ(static_index_of(":status", "200"), 25u);
    // Several entries share the name :status. The lookup by name gives the first, 24, while name
    // and value together give 25 for 200.
    EXPECT_EQ(static_index_of_name(":status"), 24u);
    // No entry has this name, so it has to be sent as a literal.
    EXPECT_EQ(static_index_of(":protocol", "webtransport"), std::nullopt);
}

// Keeps the order given, which the comparison with a decoded section depends on.
std::vector<Field> fields(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<Field> out;
    for (const auto& [name, value] : list) out.push_back({name, value});
    return out;
}

// Each input starts with the required insert count and the delta base, normally 0000, followed by
// the field lines. In an indexed line the low six bits hold the index: cf is static entry 15, and
// ff 23 is 63 + 35 = 98, as a full prefix goes on in the next byte. A reference by name takes
// nothing but the name, so 74 00 gives content-length an empty value whatever the table holds
// there. A delta base alone does no harm, since no line uses it.
TEST(Http3Qpack, DecodesFieldSections) {
    struct Case {
        const char* name;
        Bytes input;
        std::vector<Field> expected;
    };
    const Case cases[] = {
        // RFC 9204 B.1: a literal with a name reference to :path.
        {"RFC 9204 B.1", hex("0000 510b 2f69 6e64 6578 2e68 746d 6c"), fields({{":path", "/index.html"}})},
        {"indexed static lines", hex("0000 cf d7 c0 ff23"),
         fields({{":method", "CONNECT"}, {":scheme", "https"}, {":authority", ""}, {"x-frame-options", "sameorigin"}})},
        {"name reference with a Huffman value", hex("0000 50 8c f1e3c2e5f23a6ba0ab90f4ff"),
         fields({{":authority", "www.example.com"}})},
        {"literal name and value", hex("0000 2702 3a70726f746f636f6c 0c 776562747261 6e73706f7274"),
         fields({{":protocol", "webtransport"}})},
        {"literal names with the Huffman flag and never-indexed flag",
         hex("0000 3f01 25a849e95ba97d7f 89 25a849e95bb8e8b4bf 74 00 5f4b 00"),
         fields({{"custom-key", "custom-value"}, {"content-length", ""}, {"origin", ""}})},
        {"an empty section", hex("0000"), {}},
        {"a delta base that points nowhere", hex("0005 d1"), fields({{":method", "GET"}})},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_field_section(c.input);
        ASSERT_TRUE(decoded) << c.name << ": " << decoded.failure().reason;
        EXPECT_EQ(*decoded, c.expected) << c.name;
    }
}

// The cases fall into three kinds: references to a dynamic table, static indices past 98, and
// input that ends too early or is malformed. For the second kind, ff 24 is 63 + 36 = 99 and 5f 54
// is 15 + 84 = 99, each the first index that does not exist.
TEST(Http3Qpack, RefusesFieldSections) {
    struct Case {
        const char* name;
        Bytes input;
        ErrorCode code;
    };
    const auto failed = ErrorCode::qpack_decompression_failed;
    const Case cases[] = {
        {"a required insert count", hex("0200 d1"), failed},
        {"an empty input", {}, failed},
        {"no delta base", hex("00"), failed},
        {"a negative base", hex("0080 d1"), failed},
        {"a dynamic indexed line", hex("0000 80"), failed},
        {"a dynamic name reference", hex("0000 41 00"), failed},
        {"a post-base indexed line", hex("0000 10"), failed},
        {"a post-base name reference", hex("0000 00 00"), failed},
        {"a static index past the table", hex("0000 ff24"), failed},
        {"a name reference past the table", hex("0000 5f54 00"), failed},
        {"a value cut short", hex("0000 51 05 2f69"), failed},
        {"a line without its value", hex("0000 51"), failed},
        {"a literal name without its value", hex("0000 21 61"), failed},
        {"an index cut short", hex("0000 ff"), failed},
        {"a bad Huffman value", hex("0000 51 81 00"), failed},
        {"an index of endless length", hex("0000 ff ffffffffffffffffffff 01"), failed},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_field_section(c.input);
        // ASSERT, because failure() is read next and means something only for a section that was
        // refused.
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(decoded.failure().code, c.code) << c.name;
    }
}

TEST(Http3Qpack, BoundsWhatItDecodes) {
    // Three lines of ":method GET" (3 + 7 bytes each).
    const Bytes three = hex("0000 d1 d1 d1");
    // Both limits are met exactly and still pass. Only the bytes of names and values count, 3 * 10
    // = 30, with nothing added per field.
    EXPECT_TRUE(decode_field_section(three, QpackLimits{.max_bytes = 30, .max_fields = 3}));
    const auto too_many = decode_field_section(three, QpackLimits{.max_bytes = 30, .max_fields = 2});
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.failure().code, ErrorCode::excessive_load);
    // One byte too few. The code is excessive_load as for too many fields, and not a decompression
    // failure, because the section itself is well formed.
    const auto too_big = decode_field_section(three, QpackLimits{.max_bytes = 29, .max_fields = 3});
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.failure().code, ErrorCode::excessive_load);
    // A Huffman string that grows past the bound as it is decoded.
    const auto huffman = decode_field_section(hex("0000 50 8c f1e3c2e5f23a6ba0ab90f4ff"),
                                              QpackLimits{.max_bytes = 20, .max_fields = 3});
    // The name :authority takes 10 of the 20 bytes, and the value would be 15 once decoded, though
    // it is only 12 as sent.
    ASSERT_FALSE(huffman);
    EXPECT_EQ(huffman.failure().code, ErrorCode::excessive_load);
}

// Tries the three forms from shortest to longest. An exact match is one index: d9 is c0 + 25. With
// only the name in the table, 5f 09 stands for 15 + 9 = 24, and the value follows as 03 and "418".
// With neither, 23 says that a name of 3 plain bytes follows, then the value after its own length.
TEST(Http3Qpack, EncodesWithTheStaticTableWhereItCan) {
    const std::vector<FieldView> exact{{":status", "200"}};
    EXPECT_EQ(test::to_hex(encode_field_section(exact)), "0000d9");
    const std::vector<FieldView> name_only{{":status", "418"}};
    EXPECT_EQ(test::to_hex(encode_field_section(name_only)), "00005f0903343138");
    const std::vector<FieldView> literal{{"x-a", "b"}};
    EXPECT_EQ(test::to_hex(encode_field_section(literal)), "000023782d610162");
}

TEST(Http3Qpack, EncodedSectionsDecodeToTheSameFields) {
    // Too long for the seven bits in which a value's length starts, so the length must go on in
    // further bytes and be read back from them.
    const std::string long_value(300, 'v');
    const std::vector<FieldView> sent{
        {":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"},
        {":authority", "game.example:4433"}, {":path", "/play?x=1"}, {"origin", "https://game.example"},
        {"sec-webtransport-http3-draft02", "1"}, {"x-long", long_value}, {"empty", ""},
    };
    const auto decoded = decode_field_section(encode_field_section(sent));
    ASSERT_TRUE(decoded) << decoded.failure().reason;
    // Has to stop the test on a mismatch, as the loop indexes both lists by the size of `sent`.
    ASSERT_EQ(decoded->size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ((*decoded)[i].name, sent[i].name);
        EXPECT_EQ((*decoded)[i].value, sent[i].value);
    }
}

// With no dynamic table, an encoder may only set the capacity to 0 (20), and a decoder may only
// cancel streams. 3f e1 1f is a capacity of 31 + 97 + 31 * 128 = 4096 and is refused. An
// acknowledgment or an insert count increment is an error too, as there was never an insertion to
// confirm.
TEST(Http3QpackStreams, AcceptOnlyWhatATableOfNothingAllows) {
    using Stream = QpackStreamReader::Stream;
    struct Case {
        const char* name;
        Stream stream;
        Bytes input;
        std::optional<ErrorCode> fault;
    };
    const auto encoder_error = ErrorCode::qpack_encoder_stream_error;
    const auto decoder_error = ErrorCode::qpack_decoder_stream_error;
    const Case cases[] = {
        {"capacity 0", Stream::encoder, hex("20 20"), std::nullopt},
        {"nothing yet", Stream::encoder, {}, std::nullopt},
        {"capacity 1", Stream::encoder, hex("21"), encoder_error},
        {"capacity 4096 over two bytes", Stream::encoder, hex("3f e11f"), encoder_error},
        {"insert with a static name reference", Stream::encoder, hex("c0 00"), encoder_error},
        {"insert with a literal name", Stream::encoder, hex("41 61 00"), encoder_error},
        {"duplicate", Stream::encoder, hex("00"), encoder_error},
        {"stream cancellations", Stream::decoder, hex("44 7f 8001 40"), std::nullopt},
        {"section acknowledgment", Stream::decoder, hex("84"), decoder_error},
        {"insert count increment", Stream::decoder, hex("01"), decoder_error},
        {"an endless integer", Stream::decoder, hex("7f ffffffffffffffffffff"), decoder_error},
    };
    for (const auto& c : cases) {
        for (const auto& reads : test::splits(c.input)) {
            QpackStreamReader reader(c.stream);
            // Keeps the first fault and feeds no more reads after it, so a later result cannot
            // replace it.
            std::optional<Fault> fault;
            for (const auto read : reads)
                if (!fault) fault = reader.read(read);
            // Checked before the codes, since *c.fault below may be used only where a fault was
            // expected.
            ASSERT_EQ(fault.has_value(), c.fault.has_value()) << c.name;
            if (fault) {
                EXPECT_EQ(fault->code, *c.fault) << c.name;
                // On an encoder stream 20 is a good instruction, so there the repeated fault can
                // only come from the reader having remembered it.
                EXPECT_EQ(reader.read(hex("20")), fault) << c.name << ": the reader stays failed";
            }
        }
    }
}

}  // namespace
}  // namespace qm::h3
