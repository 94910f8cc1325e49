// Client text in the log, end to end: hosts, origins and the other text a
// client controls reach the log escaped and bounded, while the client's own
// reply carries its text exactly as it was sent. In text lines and in JSON
// lines alike, where every line must read back as one JSON object.
#include "harness.hpp"
#include "json_lines.hpp"
#include "raw_client.hpp"

#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace e2e {
namespace {

// Far above any closing line of ordinary text, far below what the hostile
// texts here would make of a record unbounded.
constexpr std::size_t RECORD_BOUND = 1024;

constexpr std::string_view CONTINUATION = "    ";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

enum class Form { text, json };

// Each case in both line forms, the bridge's options otherwise the same.
class UntrustedText : public testing::TestWithParam<Form> {
protected:
    Bridge::Options in_form(Bridge::Options options) const {
        if (GetParam() == Form::json) options.env.emplace_back("QUELLMARSH_LOG_FORMAT", "json");
        return options;
    }

    // The bridge's messages so far as a text line writes them, peer
    // included, each line feed as it is: a text record's line with its
    // continuation lines, or a JSON record.
    std::vector<std::string> messages(const Bridge& bridge) const {
        std::vector<std::string> out;
        for (const auto& line : bridge.lines()) {
            if (GetParam() == Form::json) {
                std::string error;
                const auto record = parse_json_record(line, error);
                EXPECT_TRUE(record) << error << ": " << line.substr(0, 300);
                if (record) out.push_back(text_message(*record));
            } else if (!out.empty() && line.starts_with(CONTINUATION)) {
                out.back().append("\n").append(std::string_view(line).substr(CONTINUATION.size()));
            } else {
                out.push_back(line.substr(line.find("] ") + 2));
            }
        }
        return out;
    }

    // The message whose first line holds `needle`, once the whole of it
    // equals `expected` or the time is up; the last one seen otherwise.
    std::string wait_for_message(const Bridge& bridge, const std::string& needle, const std::string& expected) const {
        std::string seen;
        eventually([&] {
            for (const auto& message : messages(bridge)) {
                if (message.substr(0, message.find('\n')).find(needle) == std::string::npos) continue;
                seen = message;
                if (seen == expected) return true;
            }
            return false;
        });
        return seen;
    }

    // No record can rewrite the terminal or pass for another: every byte of a
    // text line is printable UTF-8 or a tab, continuation lines continue a
    // record; every JSON line is one object (so no raw control byte at all),
    // and what its message says obeys the same rules. None is longer than the bound.
    void expect_clean_records(const Bridge& bridge) const {
        for (const auto& line : bridge.lines()) {
            SCOPED_TRACE(line.substr(0, 200));
            if (GetParam() == Form::text) {
                EXPECT_TRUE(line.starts_with("[") || line.starts_with(CONTINUATION)) << "a line that starts no record";
            }
            expect_printable(line, "");
            EXPECT_LE(line.size(), 2 * RECORD_BOUND);
        }
        for (const auto& message : messages(bridge)) {
            SCOPED_TRACE(message.substr(0, 200));
            expect_printable(message, "\n");
            EXPECT_LE(message.size(), RECORD_BOUND);
        }
    }

    static void expect_printable(std::string_view text, std::string_view also_allowed) {
        EXPECT_TRUE(qm::valid_utf8(text)) << "malformed UTF-8";
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (also_allowed.find(text[i]) != std::string_view::npos) continue;
            EXPECT_FALSE((byte < 0x20 && byte != '\t') || byte == 0x7f) << "raw control byte " << int{byte};
            // A C1 control in UTF-8 is 0xC2 and a byte from 0x80 to 0x9F.
            if (byte == 0xc2 && i + 1 < text.size()) {
                EXPECT_GT(static_cast<unsigned char>(text[i + 1]), 0x9f) << "raw C1 control";
            }
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Forms, UntrustedText, testing::Values(Form::text, Form::json),
                         [](const testing::TestParamInfo<Form>& info) {
                             return info.param == Form::json ? "json" : "text";
                         });

TEST_P(UntrustedText, HostileFirstMessagesAreLoggedEscapedAndBoundedButAnsweredAsSent) {
    const std::size_t MiB = 1 << 20;
    struct Case {
        std::string name;
        std::string frame;     // the client's first frame
        std::string reply;     // the error text in the reply, JSON-encoded, before any lookup error
        std::string logged;    // the closing line's reason, before any lookup error
        bool lookup = true;    // whether a lookup error ends both
    };
    const auto with_host = [](const std::string& host_json) { return masked(0x81, hello(9000, 9001, host_json)); };
    const Case cases[] = {
        {"carriage return", with_host("ok\\r[fake] connection closed"), "resolve host ok\\r[fake] connection closed",
         "resolve host ok\\r[fake] connection closed"},
        {"CSI sequences", with_host("\\u001b[2J\\u001b[1;1Hclean"), "resolve host \\u001b[2J\\u001b[1;1Hclean",
         "resolve host \\x1b[2J\\x1b[1;1Hclean"},
        {"OSC sequence", with_host("\\u001b]0;title\\u0007x"), "resolve host \\u001b]0;title\\u0007x",
         "resolve host \\x1b]0;title\\x07x"},
        {"BEL and NUL", with_host("a\\u0007\\u0000b"), "resolve host a\\u0007\\u0000b", "resolve host a\\x07\\x00b"},
        // DEL and C1 go back in the reply as raw UTF-8, as JSON allows.
        {"DEL and C1", with_host("\\u007f\\u0085\\u009b31m"), "resolve host \x7f\xc2\x85\xc2\x9b" "31m",
         "resolve host \\x7f\\u{85}\\u{9b}31m"},
        // 13 bytes of "resolve host ", then 48 line feeds of 5 bytes each.
        {"10 KiB of line feeds", with_host(repeat("\\n", 10240)), "resolve host " + repeat("\\n", 10240),
         "resolve host " + std::string(48, '\n') + "…(10253 bytes)"},
        // 13 + 4 + 3 bytes, then 236 of the filler.
        {"1 MiB host", with_host("\\u001b[2J" + std::string(MiB, 'x')),
         "resolve host \\u001b[2J" + std::string(MiB, 'x'),
         "resolve host \\x1b[2J" + std::string(236, 'x') + "…(" + std::to_string(13 + 4 + MiB) + " bytes)"},
        // The JSON reader's own quoting escapes C0 controls, not C1.
        {"a string quoted in a JSON fault",
         masked(0x81, "{\"v\":\"\\u009b31m\\u001b[2J\",\"host\":\"h\",\"login_port\":9000}"),
         "parse handshake JSON: invalid type: string \\\"\xc2\x9b"
         "31m\\\\u{1b}[2J\\\", expected u32 at line 1 column 25",
         "parse handshake JSON: invalid type: string \"\\u{9b}31m\\u{1b}[2J\", expected u32 at line 1 column 25",
         false},
        {"a close reason", masked(0x88, close_payload(1000) + "\x1b]0;title\a\r"),
         "unexpected ws frame during handshake: Close(Some(CloseFrame { code: 1000, reason: "
         "\\\"\\u001b]0;title\\u0007\\r\\\" }))",
         "unexpected ws frame during handshake: Close(Some(CloseFrame { code: 1000, reason: "
         "\"\\x1b]0;title\\x07\\r\" }))",
         false},
    };

    const HostsFile hosts;  // lists nothing: every lookup fails at once
    Bridge bridge(in_form({.overlays = hosts.overlays()}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(bridge.port());
        client.send(c.frame);
        const auto reply = client.next_frame();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->opcode, 0x1);
        const std::string head = "{\"v\":1,\"ok\":false,\"error\":\"" + c.reply;
        ASSERT_TRUE(reply->payload.starts_with(head)) << reply->payload.substr(0, 300);
        std::string lookup_error;
        if (c.lookup) {
            ASSERT_TRUE(reply->payload.ends_with("\"}")) << reply->payload.substr(head.size());
            ASSERT_EQ(reply->payload.substr(head.size(), 2), ": ") << reply->payload.substr(head.size());
            lookup_error = reply->payload.substr(head.size() + 2, reply->payload.size() - head.size() - 4);
            EXPECT_FALSE(lookup_error.empty());
            EXPECT_EQ(lookup_error.find_first_of("\"\\"), std::string::npos) << lookup_error;
        } else {
            EXPECT_EQ(reply->payload.substr(head.size()), "\"}");
        }
        const auto end = client.next_frame();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->opcode, 0x8);

        const std::string closing = client.peer() + " connection ended: ";
        const std::string expected = closing + c.logged + (c.lookup ? ": " + lookup_error : std::string());
        EXPECT_EQ(wait_for_message(bridge, closing, expected), expected);
    }
    expect_clean_records(bridge);
}

TEST_P(UntrustedText, ForeignOriginsAreLoggedEscapedAndBounded) {
    struct Case {
        std::string name;
        std::string origin;  // the header's bytes
        std::string logged;
    };
    const Case cases[] = {
        {"bytes that start nothing", "https://\xff\xfe.example", "https://\\xff\\xfe.example"},
        {"truncated and overlong", "https://a\xe2\x82.b\xc0\xaf", "https://a\\xe2\\x82.b\\xc0\\xaf"},
        {"8-bit CSI byte", "https://\x9b" "31m.example", "https://\\x9b31m.example"},
        {"C1 CSI in UTF-8", "https://\xc2\x9b" "31m.example", "https://\\u{9b}31m.example"},
        {"tab and well-formed non-ASCII stay", "https://grüße.example\tx", "https://grüße.example\tx"},
        // 20 bytes of "origin not allowed: ", 8 of the scheme, then 57 escapes of 4.
        {"8 KB of bytes", "https://" + std::string(8000, '\xff'),
         "https://" + repeat("\\xff", 57) + "…(8028 bytes)"},
    };
    Bridge bridge(in_form({.args = {"--listen", "127.0.0.1:0", "--allow-origin", "https://game.example"}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = connect_tcp(bridge.port());
        const std::string peer = local_peer(fd);
        const std::string request = upgrade_request("Origin: " + c.origin + "\r\n");
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        EXPECT_EQ(read_to_end(fd), std::optional<std::string>("")) << "a refused upgrade gets no response bytes";
        ::close(fd);
        const std::string closing = peer + " connection ended: ";
        const std::string expected = closing + peer + " websocket handshake: origin not allowed: " + c.logged;
        EXPECT_EQ(wait_for_message(bridge, closing, expected), expected);
    }
    expect_clean_records(bridge);
}

// Names the test's own hosts file resolves, so that they reach the routing line.
TEST_P(UntrustedText, RoutingLineShowsAResolvedHostileNameEscaped) {
    const std::string long_name(300, 'b');
    struct Case {
        std::string host_json;
        std::string logged;
    };
    const Case cases[] = {
        {"a\\u001b[2J.test", "a\\x1b[2J.test"},
        {"evil\\u009b31m.test", "evil\\u{9b}31m.test"},
        {"a\\u007f.test", "a\\x7f.test"},
        {long_name, std::string(256, 'b') + "…(300 bytes)"},
    };
    const HostsFile hosts("127.0.0.1 a\x1b[2J.test evil\xc2\x9b" "31m.test a\x7f.test " + long_name + "\n");
    Bridge bridge(in_form({.overlays = hosts.overlays()}));
    UdpServer server;
    const auto login = std::to_string(server.login_port());
    const auto world = std::to_string(server.world_port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_json);
        RawClient client(bridge.port());
        EXPECT_EQ(client.handshake(hello(server.login_port(), server.world_port(), c.host_json)),
                  "{\"v\":1,\"ok\":true,\"ip\":\"127.0.0.1\",\"login_port\":" + login + ",\"world_port\":" + world +
                      "}");
        const std::string routing = client.peer() + " routing to ";
        const std::string expected =
            routing + c.logged + " (127.0.0.1:" + login + " login, :" + world + " world)";
        EXPECT_EQ(wait_for_message(bridge, routing, expected), expected);
    }
    expect_clean_records(bridge);
}

}  // namespace
}  // namespace e2e
