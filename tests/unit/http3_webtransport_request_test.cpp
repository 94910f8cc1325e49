/*
 * Tests the CONNECT exchange that opens a WebTransport session, from both ends. Field lists are
 * given straight to check_webtransport_connect and decode_response_status, or encoded into a
 * HEADERS frame first and decoded again by decode_headers_frame. A refused request yields an HTTP
 * status and a reason, and a bad response yields message_error. Most request cases are one-step
 * variations of browser_request, so its field order matters to them.
 */
#include "http3/h3_frame_reader.hpp"
#include "http3/webtransport_request.hpp"

#include "http3_bytes.hpp"

#include <gtest/gtest.h>

namespace qm::h3 {
namespace {

using test::Bytes;

using Fields = std::vector<Field>;

// A browser's CONNECT, as a list of fields to vary.
Fields browser_request() {
    // The refusal cases insert by index into this list: 0 to 4 are the pseudo-headers, 5 is
    // origin, 6 the draft header and 7 the user agent. Adding or moving a field shifts what those
    // cases test.
    return {
        {":method", "CONNECT"},
        {":protocol", "webtransport"},
        {":scheme", "https"},
        {":authority", "127.0.0.1:4433"},
        {":path", "/relay"},
        {"origin", "https://game.example"},
        {"sec-webtransport-http3-draft02", "1"},
        {"user-agent", "Chromium"},
    };
}

// The field section inside a whole HEADERS frame, as the peer decodes it.
Fields decode_headers_frame(const Bytes& frame) {
    FrameReader reader(StreamRole::request);
    std::span<const std::uint8_t> input(frame);
    const FrameEvent event = reader.next(input);
    EXPECT_EQ(event.kind, FrameEvent::Kind::headers);
    EXPECT_TRUE(input.empty()) << "one frame, nothing after it";
    auto fields = decode_field_section(event.payload);
    EXPECT_TRUE(fields);
    // On a failed decode the expectation above has already recorded the error, and an empty list
    // lets the caller's own checks run on.
    return fields ? *fields : Fields{};
}

TEST(Http3WebTransportRequest, AcceptsABrowsersConnect) {
    const auto request = check_webtransport_connect(browser_request());
    ASSERT_TRUE(request) << request.failure().reason;
    EXPECT_EQ(request->authority, "127.0.0.1:4433");
    EXPECT_EQ(request->path, "/relay");
    EXPECT_EQ(request->origin, "https://game.example");

    // Origin is optional: leaving it out is accepted and shows as nullopt, which a caller can tell
    // from an origin that was sent.
    Fields without_origin = browser_request();
    std::erase_if(without_origin, [](const Field& f) { return f.name == "origin"; });
    const auto no_origin = check_webtransport_connect(without_origin);
    ASSERT_TRUE(no_origin);
    EXPECT_EQ(no_origin->origin, std::nullopt);
}

TEST(Http3WebTransportRequest, RefusesWithTheStatusThatFits) {
    struct Case {
        const char* name;
        Fields fields;
        std::uint16_t status;
    };
    // Changes the value in place, so the field order stays as it was; a name that is not in the
    // list leaves the request valid.
    const auto with = [](std::string_view name, std::string_view value) {
        Fields f = browser_request();
        for (auto& field : f)
            if (field.name == name) field.value = value;
        return f;
    };
    const auto without = [](std::string_view name) {
        Fields f = browser_request();
        std::erase_if(f, [&](const Field& field) { return field.name == name; });
        return f;
    };
    // Takes the list by value and inserts before index at, which must not exceed the list's size.
    const auto plus = [](Fields f, std::size_t at, Field field) {
        f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), std::move(field));
        return f;
    };
    // Three statuses are told apart. A method other than the exact, case-sensitive CONNECT gives
    // 405, and a :protocol that is present but not webtransport gives 501. Malformed or incomplete
    // requests give 400, which covers a missing :protocol as well as a missing :method.
    const Case cases[] = {
        {"GET", with(":method", "GET"), 405},
        {"lowercase connect", with(":method", "connect"), 405},
        {"no :method", without(":method"), 400},
        {"a plain CONNECT", without(":protocol"), 400},
        {"another protocol", with(":protocol", "websocket"), 501},
        {"http", with(":scheme", "http"), 400},
        {"no :scheme", without(":scheme"), 400},
        {"no :authority", without(":authority"), 400},
        {"an empty :authority", with(":authority", ""), 400},
        {"no :path", without(":path"), 400},
        {"an empty :path", with(":path", ""), 400},
        {"a pseudo-header after a regular field", plus(browser_request(), 6, {":path", "/x"}), 400},
        {"a pseudo-header twice", plus(browser_request(), 1, {":method", "CONNECT"}), 400},
        {"a response's :status", plus(browser_request(), 0, {":status", "200"}), 400},
        {"an unknown pseudo-header", plus(browser_request(), 0, {":x", "1"}), 400},
        {"an uppercase name", plus(browser_request(), 7, {"User-Agent", "x"}), 400},
        {"an empty name", plus(browser_request(), 7, {"", "x"}), 400},
        {"origin twice", plus(browser_request(), 7, {"origin", "https://other.example"}), 400},
        {"nothing at all", {}, 400},
    };
    for (const auto& c : cases) {
        const auto request = check_webtransport_connect(c.fields);
        // Has to be fatal, since failure() below is meaningful just for a refused request.
        ASSERT_FALSE(request) << c.name;
        EXPECT_EQ(request.failure().status, c.status) << c.name << ": " << request.failure().reason;
        EXPECT_FALSE(request.failure().reason.empty()) << c.name;
    }
}

TEST(Http3WebTransportRequest, TheClientsRequestPassesTheServersCheck) {
    // The bracketed IPv6 authority has colons of its own and must come through unchanged.
    const Fields fields = decode_headers_frame(encode_connect_request("[::1]:4433", "/", "https://page.example"));
    const Fields expected{
        {":method", "CONNECT"}, {":protocol", "webtransport"}, {":scheme", "https"}, {":authority", "[::1]:4433"},
        {":path", "/"}, {"origin", "https://page.example"}, {"sec-webtransport-http3-draft02", "1"},
    };
    // Compares order as well as content; the pseudo-headers have to precede origin for the
    // server's check to pass.
    EXPECT_EQ(fields, expected);
    const auto request = check_webtransport_connect(fields);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->authority, "[::1]:4433");
    EXPECT_EQ(request->origin, "https://page.example");

    // An empty origin argument reaches the server as no origin at all, not as an empty string.
    const auto no_origin = check_webtransport_connect(decode_headers_frame(encode_connect_request("h:1", "/p", "")));
    ASSERT_TRUE(no_origin);
    EXPECT_EQ(no_origin->origin, std::nullopt);
}

TEST(Http3WebTransportRequest, ResponsesCarryTheirStatus) {
    const Fields accepted = decode_headers_frame(encode_accept_response());
    EXPECT_EQ(accepted, (Fields{{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}}));
    EXPECT_EQ(decode_response_status(accepted).value(), 200);

    for (const std::uint16_t status : {400, 403, 404, 405, 429, 500, 501, 503}) {
        const auto decoded = decode_response_status(decode_headers_frame(encode_refusal_response(status)));
        ASSERT_TRUE(decoded) << status;
        EXPECT_EQ(*decoded, status);
    }
    // 7 cannot be written as a valid three-digit status, so the refusal goes out as 500 and the
    // peer can still decode it.
    EXPECT_EQ(decode_response_status(decode_headers_frame(encode_refusal_response(7))).value(), 500)
        << "no three-digit status: a server error";
}

TEST(Http3WebTransportRequest, RefusesBadResponses) {
    // A status is exactly three digits from 100 up: "+20" has the right length but a sign in it,
    // and "099" has three digits but is too low. :status must also come first and once, even if
    // the repeat agrees, and a request pseudo-header such as :path has no place beside it.
    const Fields cases[] = {
        {},
        {{"server", "x"}},
        {{":status", "20"}},
        {{":status", "2000"}},
        {{":status", "+20"}},
        {{":status", "099"}},
        {{":status", "abc"}},
        {{":status", "200"}, {":status", "200"}},
        {{"server", "x"}, {":status", "200"}},
        {{":status", "200"}, {":path", "/"}},
    };
    for (const auto& fields : cases) {
        const auto status = decode_response_status(fields);
        // The empty list is named separately because back() on an empty vector is undefined.
        ASSERT_FALSE(status) << (fields.empty() ? "nothing" : fields.back().name + ": " + fields.back().value);
        EXPECT_EQ(status.failure().code, ErrorCode::message_error);
    }
}

}  // namespace
}  // namespace qm::h3
