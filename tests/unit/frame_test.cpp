/*
 * Exercises the frame codec: a two-byte big-endian port followed by a payload of at most 4096
 * bytes. The tests cover decoding, encoding into a new vector and framing a datagram inside the
 * buffer that already holds it, with sizes on both sides of the limits. Replaced global allocation
 * operators report to the Counting scope open on the thread, so a test prepares its input first,
 * opens the scope just before the call under test, and then reads the recorded sizes.
 */
#include "protocol/frame.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

// Counts heap allocations made by the current thread while a Counting scope
// is open, so the codec's allocation budget is checked, not assumed.
namespace {
thread_local bool counting = false;
thread_local std::vector<std::size_t>* allocations = nullptr;
}  // namespace

// Replaces the global operator for the whole test program, so it must behave normally while no
// scope is open on the calling thread. Memory comes from malloc, which is why the matching deletes
// call free.
void* operator new(std::size_t n) {
    if (counting && allocations) {
        // If push_back has to grow the record it calls this operator again; with the flag still
        // set that would recurse.
        counting = false;  // the record itself must not be counted
        allocations->push_back(n);
        counting = true;
    }
    // malloc(0) may return null, which would look like exhaustion here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// GCC 12 inlines these, not operator new, and then falsely flags the free() (GCC bug 103993).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace qm {
namespace {

// Scopes must not nest on one thread: the inner destructor clears the shared flag and pointer, and
// the outer scope would stop recording.
struct Counting {
    std::vector<std::size_t> sizes;
    Counting() {
        // Reserved before counting starts, so the record's own storage is not recorded and the
        // first 16 entries cause no growth.
        sizes.reserve(16);
        allocations = &sizes;
        counting = true;
    }
    ~Counting() {
        counting = false;
        // The vector is destroyed right after this body, so the pointer must not outlive it.
        allocations = nullptr;
    }
};

// Values step by 7 and wrap at 256. As 7 is odd, the pattern repeats only after 256 bytes, so a
// payload shifted by a byte or two does not compare equal.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

TEST(DecodeFrame, LengthBoundaries) {
    struct Case {
        std::size_t length;
        std::string error;  // empty: decodes
    };
    const Case cases[] = {
        {0, "ws frame too short: 0 bytes (need at least 2 for port prefix)"},
        {1, "ws frame too short: 1 bytes (need at least 2 for port prefix)"},
        {2, ""},
        {3, ""},
        {4098, ""},
        {4099, "ws frame payload 4097 bytes exceeds MAX_PACKET_BYTES=4096"},
        {70000, "ws frame payload 69998 bytes exceeds MAX_PACKET_BYTES=4096"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const auto message = bytes(c.length, 0x23);
        const auto decoded = decode_frame(message);
        if (!c.error.empty()) {
            ASSERT_FALSE(decoded.ok());
            EXPECT_EQ(decoded.error().messages(), std::vector<std::string>{c.error});
            continue;
        }
        ASSERT_TRUE(decoded.ok()) << decoded.error().one_line();
        // With seed 0x23 the first two bytes are 0x23 and 0x2A, so the expected port is 0x232A, or
        // 9002.
        EXPECT_EQ(decoded->port, (message[0] << 8) | message[1]);
        EXPECT_EQ(decoded->payload.size(), c.length - 2);
        // Borrowed, not copied: the payload is the message from its third byte on.
        EXPECT_EQ(decoded->payload.data(), message.data() + 2);
    }
}

TEST(DecodeFrame, PortIsBigEndianAndAnyValueDecodes) {
    const std::vector<std::vector<std::uint8_t>> messages = {{0x23, 0x28}, {0x00, 0x00}, {0xff, 0xff, 0x01}, {0x01, 0x00}};
    const std::uint16_t ports[] = {9000, 0, 65535, 256};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto decoded = decode_frame(messages[i]);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded->port, ports[i]);
    }
}

TEST(DecodeFrame, NeverAllocates) {
    const auto good = bytes(4098);
    Counting c;
    // Only the flag is kept, and it is checked after the count has been read.
    const bool ok = decode_frame(good).ok();
    EXPECT_EQ(c.sizes.size(), 0u);
    EXPECT_TRUE(ok);
}

TEST(EncodeFrame, LengthBoundaries) {
    struct Case {
        std::size_t payload;
        std::string error;
    };
    const Case cases[] = {
        {0, ""},
        {1, ""},
        {4096, ""},
        {4097, "udp datagram 4097 bytes exceeds MAX_PACKET_BYTES=4096"},
        {5000, "udp datagram 5000 bytes exceeds MAX_PACKET_BYTES=4096"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const auto payload = bytes(c.payload, 5);
        const auto frame = encode_frame(9001, payload);
        if (!c.error.empty()) {
            ASSERT_FALSE(frame.ok());
            EXPECT_EQ(frame.error().messages(), std::vector<std::string>{c.error});
            continue;
        }
        ASSERT_TRUE(frame.ok());
        ASSERT_EQ(frame->size(), c.payload + 2);
        // Port 9001 is 0x2329, so the high byte 0x23 comes first and 0x29 second.
        EXPECT_EQ((*frame)[0], 0x23);
        EXPECT_EQ((*frame)[1], 0x29);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame->begin() + 2));
    }
}

TEST(EncodeFrame, OneAllocationOfExactlyTheFrameSize) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{100}, MAX_PACKET_BYTES}) {
        const auto payload = bytes(n);
        std::vector<std::size_t> sizes;
        {
            Counting c;
            auto frame = encode_frame(7, payload);
            // Copied out so that the comparison, which builds a vector of its own, runs after the
            // scope has closed.
            sizes = c.sizes;
        }
        EXPECT_EQ(sizes, std::vector<std::size_t>{n + 2}) << "payload " << n;
    }
}

TEST(EncodeFrame, RoundTripsThroughDecode) {
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> port_dist(0, 65535);
    std::uniform_int_distribution<std::size_t> size_dist(0, MAX_PACKET_BYTES);
    for (int i = 0; i < 500; ++i) {
        const auto port = static_cast<std::uint16_t>(port_dist(rng));
        // The first two rounds force the empty and the largest payload, which random sizes would
        // rarely hit.
        const std::size_t n = i == 0 ? 0 : i == 1 ? MAX_PACKET_BYTES : size_dist(rng);
        std::vector<std::uint8_t> payload(n);
        for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
        const auto frame = encode_frame(port, payload);
        ASSERT_TRUE(frame.ok());
        const auto decoded = decode_frame(*frame);
        ASSERT_TRUE(decoded.ok());
        ASSERT_EQ(decoded->port, port);
        ASSERT_TRUE(std::equal(payload.begin(), payload.end(), decoded->payload.begin(), decoded->payload.end()));
    }
}

// The receive path: a datagram lands two bytes into a reused buffer and is
// framed where it lies.
class FrameInPlace : public ::testing::Test {
protected:
    // The 0xAA filler makes an untouched port prefix recognizable after a refused call.
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(MAX_FRAME_BYTES + 1, 0xAA);

    // Leaves the first two bytes free for the port and returns the whole buffer, not just the
    // datagram. std::copy checks no bounds, so n + 2 must fit in the buffer.
    std::span<std::uint8_t> receive(std::size_t n) {
        auto payload = bytes(n, 9);
        std::copy(payload.begin(), payload.end(), buffer.begin() + 2);
        return buffer;
    }
};

TEST_F(FrameInPlace, MatchesEncodeFrameWithoutAllocating) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, MAX_PACKET_BYTES}) {
        SCOPED_TRACE(n);
        const auto expected = encode_frame(0xBEEF, bytes(n, 9));
        ASSERT_TRUE(expected.ok());
        auto received = receive(n);
        std::size_t allocations = 0;
        // A placeholder built before the scope opens, so that only the assignment from
        // frame_in_place is measured.
        Result<std::span<const std::uint8_t>> framed = Error("");
        {
            Counting c;
            framed = frame_in_place(0xBEEF, received, n);
            allocations = c.sizes.size();
        }
        EXPECT_EQ(allocations, 0u);
        ASSERT_TRUE(framed.ok()) << framed.error().one_line();
        // The frame starts at the buffer's own first byte, which shows it is a view and not a
        // copy.
        EXPECT_EQ(framed->data(), buffer.data());
        EXPECT_EQ(std::vector<std::uint8_t>(framed->begin(), framed->end()), *expected);
    }
}

TEST_F(FrameInPlace, RejectsOversizeDatagramAndShortBuffer) {
    auto received = receive(MAX_PACKET_BYTES);
    const auto oversize = frame_in_place(1, received, MAX_PACKET_BYTES + 1);
    ASSERT_FALSE(oversize.ok());
    EXPECT_EQ(oversize.error().one_line(), "udp datagram 4097 bytes exceeds MAX_PACKET_BYTES=4096");
    EXPECT_EQ(buffer[0], 0xAA) << "nothing is written on failure";

    std::vector<std::uint8_t> small(10);
    // Ten bytes hold the prefix and 8 payload bytes; 9 would need 11. Below, a one-byte span
    // cannot hold even the prefix of an empty datagram.
    EXPECT_FALSE(frame_in_place(1, small, 9).ok());
    EXPECT_TRUE(frame_in_place(1, small, 8).ok());
    EXPECT_FALSE(frame_in_place(1, std::span<std::uint8_t>(small.data(), 1), 0).ok());
}

}  // namespace
}  // namespace qm
