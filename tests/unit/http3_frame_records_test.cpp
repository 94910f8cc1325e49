/*
 * Checks the records that carry datagram frames over a stream: a two-byte length, most significant
 * byte first, then a frame made of a two-byte port and its payload. record() and frame_of() build
 * the input, and run() collects the frames a RecordReader gives back, up to its first failure. A
 * record that lies whole in one read is handed out in place, while one cut between reads is held
 * until complete.
 */
#include "http3/frame_records.hpp"

#include "http3_bytes.hpp"

#include <gtest/gtest.h>

namespace qm::h3 {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using Trace = std::vector<std::string>;

// The frame must be from 2 to MAX_FRAME_BYTES long, since the header is used right after the
// check. That check is an EXPECT because ASSERT does not compile in a function that returns a
// value.
Bytes record(const Bytes& frame) {
    const auto header = record_header(frame.size());
    EXPECT_TRUE(header);
    return cat({Bytes(header->begin(), header->end()), frame});
}

// Since 13 is odd, the bytes run through 256 different values before they repeat, so a lost or
// shifted byte shows.
Bytes frame_of(std::size_t size) {
    Bytes frame(size);
    for (std::size_t i = 0; i < size; ++i) frame[i] = static_cast<std::uint8_t>(i * 13 + 1);
    return frame;
}

Trace run(RecordReader& reader, const std::vector<std::span<const std::uint8_t>>& reads) {
    Trace trace;
    for (auto read : reads) {
        while (!read.empty()) {
            const RecordEvent event = reader.next(read);
            if (event.kind == RecordEvent::Kind::record) trace.push_back(test::to_hex(event.frame));
            // Must return: a failed reader gives fail for good, and `read` need not become empty.
            if (event.kind == RecordEvent::Kind::fail) {
                trace.push_back("fail");
                return trace;
            }
        }
    }
    return trace;
}

TEST(Http3FrameRecords, ReadsEachCaseAlikeHoweverTheBytesAreCut) {
    struct Case {
        const char* name;
        Bytes input;
        Trace expected;
    };
    // The length counts the port, so 2 is the least allowed. 0x1002, or 4098, is the most: a port
    // and 4096 bytes.
    const Bytes largest = frame_of(MAX_FRAME_BYTES);
    const Case cases[] = {
        {"one record", hex("0004 2328 6869"), {"23286869"}},
        {"a port without a payload, then another", hex("0002 2328 0003 0050 ff"), {"2328", "0050ff"}},
        {"the largest frame", record(largest), {test::to_hex(largest)}},
        {"a length under a port", hex("0001 23"), {"fail"}},
        {"an empty record", hex("0000"), {"fail"}},
        {"one byte over the largest frame", hex("1003"), {"fail"}},
        {"a good record, then a bad length", hex("0002 2328 ffff"), {"2328", "fail"}},
    };
    for (const auto& c : cases) {
        for (const auto& reads : test::splits(c.input)) {
            RecordReader reader;
            EXPECT_EQ(run(reader, reads), c.expected) << c.name << " in " << reads.size() << " reads";
        }
    }
}

TEST(Http3FrameRecords, AWholeRecordComesOutInPlace) {
    const Bytes stream = cat({record(frame_of(1000)), record(frame_of(3000))});
    RecordReader reader;
    // The whole first record, 2 + 1000 bytes, and 1500 bytes of the second: its length and 1498 of
    // its 3000.
    std::span<const std::uint8_t> first(stream.data(), 1002 + 1500);
    RecordEvent event = reader.next(first);
    ASSERT_EQ(event.kind, RecordEvent::Kind::record);
    EXPECT_EQ(event.frame.data(), stream.data() + 2) << "a view into the read";
    EXPECT_EQ(reader.next(first).kind, RecordEvent::Kind::need_more);
    EXPECT_FALSE(reader.at_rest()) << "half of the second record is held";

    std::span<const std::uint8_t> rest(stream.data() + 2502, stream.size() - 2502);
    event = reader.next(rest);
    ASSERT_EQ(event.kind, RecordEvent::Kind::record);
    // Compared by content, as this frame was put together from two reads.
    EXPECT_EQ(Bytes(event.frame.begin(), event.frame.end()), frame_of(3000));
    EXPECT_TRUE(reader.at_rest());
}

TEST(Http3FrameRecords, StaysFailed) {
    RecordReader reader;
    // A good record follows the bad one, yet the reader must not pick up again there.
    const Bytes bad = hex("0001 00 0002 2328");
    std::span<const std::uint8_t> input(bad);
    EXPECT_EQ(reader.next(input).kind, RecordEvent::Kind::fail);
    const RecordEvent again = reader.next(input);
    EXPECT_EQ(again.kind, RecordEvent::Kind::fail);
    EXPECT_FALSE(again.reason.empty());
    EXPECT_FALSE(reader.at_rest());
}

TEST(Http3FrameRecords, HeadersOnlyForFramesThatFit) {
    EXPECT_EQ(test::to_hex(*record_header(2)), "0002");
    EXPECT_EQ(test::to_hex(*record_header(MAX_FRAME_BYTES)), "1002");
    EXPECT_FALSE(record_header(1));
    EXPECT_FALSE(record_header(MAX_FRAME_BYTES + 1));
}

}  // namespace
}  // namespace qm::h3
