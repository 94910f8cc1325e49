// The test kit checked against the wire formats it writes and reads, and
// against the bridge's own upgrade parser and accept digest: a fault here
// would show only as a confusing failure of some other test.

#include "testkit/dns_wire.hpp"
#include "testkit/name_server.hpp"
#include "testkit/netns.hpp"
#include "testkit/ws_frames.hpp"
#include "testkit/ws_upgrade.hpp"

#include "websocket/accept_key.hpp"
#include "websocket/upgrade_request.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// The cases below expect these four bytes on the wire in this order, directly before the payload.
constexpr testkit::MaskKey KEY = testkit::mask_key(0x37, 0xfa, 0x21, 0x3d);

// XOR undoes itself, so the masking function also unmasks. The bytes come by value, which leaves
// the caller's frame as it was.
std::string unmask(std::string bytes, testkit::MaskKey key) {
    testkit::apply_mask(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), key);
    return bytes;
}

// The bytes run 1, 8, 15 and so on, modulo 256. As 7 is odd, the pattern repeats only after 256
// bytes, so a payload shifted by less than that does not compare equal.
std::string payload_of(std::size_t size) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + 1);
    return payload;
}

// ------------------------------------------------------------ client frames

struct FrameCase {
    std::size_t size;
    testkit::LengthForm form;
    std::string length_bytes;  // what follows the first byte, mask bit included, before the key
};

TEST(TestKitFrames, MaskedFrameHasItsLengthFormAndKeyAndUnmasksToThePayload) {
    // The sizes sit on both sides of each change of form. 125 fits the seven-bit field: 0x80 | 125
    // is 0xfd. 126 needs the marker 0xfe and two bytes, and 65536 the marker 0xff and eight. The
    // last case forces eight bytes on a length of 5. The s suffix keeps the zero bytes, at which a
    // plain literal would end.
    const std::vector<FrameCase> cases = {
        {0, testkit::LengthForm::shortest, "\x80"s},
        {5, testkit::LengthForm::shortest, "\x85"s},
        {125, testkit::LengthForm::shortest, "\xfd"s},
        {126, testkit::LengthForm::shortest, "\xfe\x00\x7e"s},
        {65535, testkit::LengthForm::shortest, "\xfe\xff\xff"s},
        {65536, testkit::LengthForm::shortest, "\xff\x00\x00\x00\x00\x00\x01\x00\x00"s},
        {5, testkit::LengthForm::long_form, "\xff\x00\x00\x00\x00\x00\x00\x00\x05"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto payload = payload_of(c.size);
        const auto frame = testkit::masked_frame(0x82, payload, KEY, c.form);
        const std::string header = "\x82"s + c.length_bytes + "\x37\xfa\x21\x3d";
        // Asserted first, since substr() below throws when the frame is shorter than its header.
        ASSERT_EQ(frame.size(), header.size() + c.size);
        EXPECT_EQ(frame.substr(0, header.size()), header);
        EXPECT_EQ(testkit::client_header_size(c.size, c.form), header.size());
        // The key applies from the payload's first byte, whatever the header's length.
        EXPECT_EQ(unmask(frame.substr(header.size()), KEY), payload);
        // masked_header() takes no length form, so it can be compared only where the shortest one
        // is expected.
        if (c.form == testkit::LengthForm::shortest) {
            EXPECT_EQ(testkit::masked_header(0x82, c.size, KEY), header);
        }
    }
}

TEST(TestKitFrames, MaskingEightBytesAtATimeAgreesWithByteByByte) {
    const testkit::MaskKey key = 0xa1b2c3d4;
    // The key is read as it lies in memory, so the expected bytes come out right on either byte
    // order. On a little-endian machine k[0] is 0xd4.
    const auto* k = reinterpret_cast<const unsigned char*>(&key);
    // Sizes below, at and just past eight bytes, so that both whole groups and leftovers are met:
    // 1202 is 150 groups and 2 bytes over.
    for (const std::size_t size : {1, 7, 8, 9, 17, 1202}) {
        auto bytes = payload_of(size);
        const auto original = bytes;
        testkit::apply_mask(reinterpret_cast<unsigned char*>(bytes.data()), size, key);
        for (std::size_t i = 0; i < size; ++i)
            ASSERT_EQ(static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(original[i]) ^ k[i % 4])
                << "size " << size << " at " << i;
    }
}

TEST(TestKitFrames, UnmaskedFrameCarriesThePayloadAsIs) {
    EXPECT_EQ(testkit::unmasked_frame(0x81, "{}"), "\x81\x02{}"s);
    const auto long_one = testkit::unmasked_frame(0x82, payload_of(300));
    // 300 is 0x012c. The marker is 0x7e and not 0xfe because the mask bit is clear, and no key
    // follows, so the payload starts at byte 4.
    EXPECT_EQ(long_one.substr(0, 4), "\x82\x7e\x01\x2c"s);
    EXPECT_EQ(long_one.substr(4), payload_of(300));
}

TEST(TestKitFrames, ClosePayloadIsTheCodeBigEndianThenTheReason) {
    EXPECT_EQ(testkit::close_payload(1000), "\x03\xe8"s);
    // 4001 is 0x0fa1. The literal is split because a hex escape takes in every hex digit after it,
    // and the b of "bye" is one.
    EXPECT_EQ(testkit::close_payload(4001, "bye"), "\x0f\xa1" "bye"s);
}

// ------------------------------------------------------------ server frames

TEST(TestKitFrames, FrameHeadWaitsForAllOfItsBytes) {
    // 70000 is more than two bytes can hold, so the head is 1 + 1 + 8 = 10 bytes.
    const auto frame = testkit::unmasked_frame(0x82, payload_of(70000));  // the eight-byte length
    const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
    for (std::size_t available = 0; available < 10; ++available)
        EXPECT_FALSE(testkit::read_frame_head(bytes, available)) << available;
    // Ten bytes are enough although no payload byte is counted as available: the head is judged by
    // itself.
    const auto head = testkit::read_frame_head(bytes, 10);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->size, 10u);
    EXPECT_EQ(head->payload_length, 70000u);
    EXPECT_EQ(head->opcode(), testkit::OP_BINARY);
    EXPECT_TRUE(head->fin());
    EXPECT_FALSE(head->masked);

    // 0x09 is a ping with the FIN bit clear, so fin() must be false below. Its head is 1 + 1 + 4 =
    // 6 bytes, and the 5 offered next stop one short of the key's end.
    const auto masked = testkit::masked_frame(0x09, "ping", KEY);
    const auto masked_head = testkit::read_frame_head(reinterpret_cast<const unsigned char*>(masked.data()), 5);
    EXPECT_FALSE(masked_head);  // the key is part of the head
    const auto whole = testkit::read_frame_head(reinterpret_cast<const unsigned char*>(masked.data()), masked.size());
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->masked);
    EXPECT_FALSE(whole->fin());
    EXPECT_EQ(whole->size, 6u);
}

TEST(TestKitFrames, TakeFrameTakesWholeFramesInOrderAndKeepsThePartialRest) {
    const auto second = testkit::unmasked_frame(0x81, payload_of(200));
    std::string buffered = testkit::unmasked_frame(0x88, testkit::close_payload(1000)) + second;
    // The whole frame has five bytes, two of head and three of payload. Three of them give a
    // readable head but only the "a", so it is the payload that is incomplete.
    const std::string partial = testkit::unmasked_frame(0x82, "abc").substr(0, 3);
    buffered += partial;

    const auto first = testkit::take_frame(buffered);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->opcode, testkit::OP_CLOSE);
    EXPECT_EQ(first->payload, "\x03\xe8"s);
    const auto next = testkit::take_frame(buffered);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->opcode, testkit::OP_TEXT);
    EXPECT_EQ(next->payload, payload_of(200));
    EXPECT_FALSE(testkit::take_frame(buffered));
    // A take that fails must leave the buffer alone, or the rest of the frame could not be joined
    // to it later.
    EXPECT_EQ(buffered, partial);
}

// ------------------------------------------------------------ the upgrade

TEST(TestKitUpgrade, AcceptDigestIsTheExampleOfTheProtocolAndTheBridgesOwn) {
    EXPECT_EQ(testkit::accept_digest(testkit::SAMPLE_KEY), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The digest covers the key's text as it stands, without decoding it, so an empty key or one
    // that is not base64 must give the same result on both sides.
    for (const std::string key : {"AQIDBAUGBwgJCgsMDQ4PEA==", "x", "", "a key that is not base64 at all"}) {
        const auto bridge = qm::ws::accept_key(key);
        EXPECT_EQ(testkit::accept_digest(key), std::string(bridge.data(), bridge.size())) << key;
    }
}

TEST(TestKitUpgrade, Base64PadsAsTheAlphabetSays) {
    // One byte left over gives two padding signs, two give one, and a full group of three gives
    // none.
    EXPECT_EQ(testkit::base64("", 0), "");
    EXPECT_EQ(testkit::base64("f", 1), "Zg==");
    EXPECT_EQ(testkit::base64("fo", 2), "Zm8=");
    EXPECT_EQ(testkit::base64("foo", 3), "Zm9v");
    // Chosen to reach the last two letters of the alphabet: the bits split into 62, 63 and 60,
    // which are '+', '/' and '8', and one sign pads the group.
    const unsigned char high[] = {0xfb, 0xff};
    EXPECT_EQ(testkit::base64(high, sizeof high), "+/8=");
}

TEST(TestKitUpgrade, RequestIsOneTheBridgeAcceptsWithWhatItWasGiven) {
    const std::string request = testkit::upgrade_request(
        {.target = "/bench", .host = "127.0.0.1:8080", .key = "AQIDBAUGBwgJCgsMDQ4PEA==",
         .extra_headers = "Origin: https://example.test\r\n"});
    // The empty line that ends the headers must be there even after extra ones, which bring their
    // own line end.
    ASSERT_TRUE(request.ends_with("\r\n\r\n"));
    const auto parsed = qm::parse_upgrade_request(request);
    ASSERT_TRUE(parsed) << parsed.error().messages().front();
    EXPECT_EQ(parsed->target, "/bench");
    EXPECT_EQ(parsed->host, "127.0.0.1:8080");
    EXPECT_EQ(parsed->key, "AQIDBAUGBwgJCgsMDQ4PEA==");
    ASSERT_TRUE(parsed->origin);
    EXPECT_EQ(*parsed->origin, "https://example.test");

    // Checks the defaults: target "/" and the sample key.
    const std::string plain_request = testkit::upgrade_request();  // the parse keeps views into it
    const auto plain = qm::parse_upgrade_request(plain_request);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->target, "/");
    EXPECT_EQ(plain->key, testkit::SAMPLE_KEY);
}

// ------------------------------------------------------------ DNS

// A query as a stub resolver sends it: id, RD, one question.
std::string query(const std::string& name, std::uint16_t type, std::uint16_t id = 0xbeef) {
    // The twelve header bytes: the id with its high byte first, flags with only RD set, a question
    // count of 1 and three zero counts.
    std::string q{static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t from = 0;
    // Writes each label after its length. "a.test" gives 1 "a", then 4 "test"; `from` is then 7,
    // past the size of 6, and the loop ends. For the last label find() returns npos, which min()
    // turns into the name's end.
    while (from <= name.size()) {
        const auto dot = std::min(name.find('.', from), name.size());
        q += static_cast<char>(dot - from);
        q += name.substr(from, dot - from);
        from = dot + 1;
    }
    // The empty root label ends the name; the type and class 1, Internet, follow.
    q += '\0';
    q += {static_cast<char>(type >> 8), static_cast<char>(type & 0xff), 0, 1};
    return q;
}

TEST(TestKitDns, QuestionIsReadLowerCaseWithItsType) {
    const auto q = query("Fast.Example.TEST", testkit::DNS_TYPE_AAAA);
    const auto question = testkit::read_dns_question(q);
    ASSERT_TRUE(question);
    EXPECT_EQ(question->name, "fast.example.test");
    EXPECT_EQ(question->type, testkit::DNS_TYPE_AAAA);
    // Nothing follows the question in these queries, so its end is the packet's.
    EXPECT_EQ(question->end, q.size());
}

TEST(TestKitDns, WhatIsNotOneWellFormedQuestionIsNoQuestion) {
    const auto good = query("a.test", testkit::DNS_TYPE_A);
    auto response = good;
    // Sets the QR bit, which marks a response, and leaves RD as it was.
    response[2] = static_cast<char>(0x81);
    auto two_questions = good;
    // The low byte of the question count.
    two_questions[5] = 2;
    auto label_past_the_end = good;
    // Byte 12 is the first label's length. The packet has 24 bytes, so a label of 40 runs past its
    // end; being below 64, it is still read as a plain length and not as a compression pointer.
    label_past_the_end[12] = 40;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"shorter than a header", good.substr(0, 11)},
        {"a response", response},
        {"two questions", two_questions},
        {"a label past the end", label_past_the_end},
        {"no type and class", good.substr(0, good.size() - 3)},
    };
    for (const auto& [what, packet] : cases) EXPECT_FALSE(testkit::read_dns_question(packet)) << what;
}

TEST(TestKitDns, ReplyAnswersTypeAWithTheAddressAndOtherTypesWithNoRecords) {
    const std::array<std::uint8_t, 4> address = {192, 0, 2, 7};
    const auto a_query = query("fast.test", testkit::DNS_TYPE_A);
    const auto a = testkit::dns_reply(a_query, *testkit::read_dns_question(a_query), address);
    // 0x85 is QR, AA and RD, and 0x80 is RA with NOERROR. The counts then say one question and one
    // answer.
    const std::string header = "\xbe\xef\x85\x80\x00\x01\x00\x01\x00\x00\x00\x00"s;
    EXPECT_EQ(a.substr(0, 12), header);
    EXPECT_EQ(a.substr(12, a_query.size() - 12), a_query.substr(12));
    // 0xc00c points back to the name at offset 12. Then come type A, class 1, a TTL of 0x3c = 60,
    // a length of 4 and the address 192.0.2.7.
    EXPECT_EQ(a.substr(a_query.size()), "\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\xc0\x00\x02\x07"s);

    const auto aaaa_query = query("fast.test", testkit::DNS_TYPE_AAAA, 0x0102);
    const auto aaaa = testkit::dns_reply(aaaa_query, *testkit::read_dns_question(aaaa_query), address);
    // Comparing the whole reply shows that nothing follows the question when the answer count is
    // 0.
    EXPECT_EQ(aaaa, "\x01\x02\x85\x80\x00\x01\x00\x00\x00\x00\x00\x00"s + aaaa_query.substr(12));
}

// ------------------------------------------------------------ namespaces and the name server

// The answer to `packet` sent to 127.0.0.1:53 from the calling thread's
// namespace; nullopt when none comes within 300 ms.
std::optional<std::string> ask(const std::string& packet) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(53);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    pollfd p{fd, POLLIN, 0};
    std::optional<std::string> answer;
    // A timeout returns 0 and leaves the answer empty, which is how a silent server shows here.
    if (::poll(&p, 1, 300) == 1) {
        char buffer[1500];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) answer = std::string(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

TEST(TestKitNameServer, AnswersItsNamesInItsNamespaceOnlyAndNotesEveryQuery) {
    std::optional<testkit::NetworkNamespace> ns;
    try {
        // The process id keeps test runs going on at the same time from using one name.
        ns.emplace("qm-testkit-" + std::to_string(::getpid()));
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no network namespaces here: " << e.what();
    }
    // Declared after the namespace and so destroyed before it: the server's thread has stopped
    // when the namespace is deleted.
    const testkit::NameServer server({{"fast.test", "192.0.2.7"}}, ns->path());

    std::optional<std::string> known, unknown, aaaa;
    // The answers are carried out and checked afterwards, because a failed ASSERT inside the
    // lambda would return only from the lambda.
    testkit::in_network_namespace(ns->path(), [&] {
        // Asked in mixed case, yet expected to be found and noted as "fast.test".
        known = ask(query("FAST.test", testkit::DNS_TYPE_A));
        aaaa = ask(query("fast.test", testkit::DNS_TYPE_AAAA));
        unknown = ask(query("slow.test", testkit::DNS_TYPE_A));
    });
    ASSERT_TRUE(known);
    EXPECT_TRUE(known->ends_with("\xc0\x00\x02\x07"s));
    ASSERT_TRUE(aaaa);
    // Bytes 6 and 7 of the header are the answer count.
    EXPECT_EQ(aaaa->substr(6, 2), "\x00\x00"s);  // no records
    EXPECT_FALSE(unknown);  // silent, as a dead server

    using Query = testkit::NameServer::Query;
    // The AAAA query for the same name must not count here, hence the check on the type.
    EXPECT_EQ(server.count([](const Query& q) { return q.name == "fast.test" && q.type == testkit::DNS_TYPE_A; }), 1u);
    EXPECT_EQ(server.count([](const Query& q) { return q.name == "slow.test"; }), 1u);
    // Three queries, but two names.
    EXPECT_EQ(server.names_asked(), 2u);
}

TEST(TestKitNetworkNamespace, IsGoneOnceRemovedAndACommandThatFailsSaysWhy) {
    // The suffix keeps this name apart from the other namespace test's, which has the same process
    // id.
    const std::string name = "qm-testkit-" + std::to_string(::getpid()) + "-gone";
    try {
        testkit::NetworkNamespace ns(name);
        EXPECT_EQ(::access(ns.path().c_str(), F_OK), 0);
        ns.remove();
        // The path disappears with the namespace, so access() tells whether it still exists.
        EXPECT_NE(::access(ns.path().c_str(), F_OK), 0);
        ns.remove();  // once only
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no network namespaces here: " << e.what();
    }
    try {
        testkit::ip("netns del " + name);
        ADD_FAILURE() << "deleting a namespace that is gone succeeded";
    } catch (const std::exception& e) {
        // The message must name the command that failed.
        EXPECT_NE(std::string(e.what()).find("netns del " + name), std::string::npos) << e.what();
    }
    // The path no longer exists, so open() fails and setns() is not reached.
    EXPECT_THROW(testkit::join_network_namespace("/run/netns/" + name), std::runtime_error);
}

}  // namespace
